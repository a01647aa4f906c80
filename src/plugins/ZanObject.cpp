#include <zanbase/ZanObject.h>

#include <zanbase/ZanLibrary.h>

ZanObject::ZanObject(QObject* parent)
    : QObject(parent)
{}

// Releasing the library may destroy it, which queues the unload of this object's file: the
// file goes only after this destructor has returned into it.
ZanObject::~ZanObject() = default;

ZanObject::operator QSharedPointer<ZanLibrary>() const
{
    return library;
}
