// SPDX-License-Identifier: MIT
#include <zanbase/ZanObject.h>

#include <zanbase/ZanLibrary.h>

#include "zanobject_p.h"

ZanObject::ZanObject(QObject* parent)
    : QObject(parent)
{}

// An object released by its owner has no library any more here (see zanTakeLibrary). One
// deleted otherwise (owned by its file and deleted by the file's unload, or a plain object
// never loaded) releases what it still holds with its members.
ZanObject::~ZanObject() = default;

QSharedPointer<ZanLibrary> zanTakeLibrary(QObject* object)
{
    ZanObject* root = qobject_cast<ZanObject*>(object);
    if (!root)
        return QSharedPointer<ZanLibrary>();
    return std::move(root->library);
}

ZanObject::operator QSharedPointer<ZanLibrary>() const
{
    return library;
}
