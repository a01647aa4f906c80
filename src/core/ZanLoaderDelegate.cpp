// SPDX-License-Identifier: MIT
#include <zanbase/ZanLoaderDelegate.h>

// Relays library requests to a target object: the constructor stores this delegate as a
// ZanLoader*, and loaded0() and load0() run the matching static ZanLoader function on the pointer
// from forward().
ZanLoaderDelegate::ZanLoaderDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanLoader*>(this);
}

ZanLoaderDelegate::~ZanLoaderDelegate() = default;

QSharedPointer<ZanLibrary> ZanLoaderDelegate::loaded0(QString name)
{
    return forward<ZanLoader>([&](ZanLoader* s) { return ZanLoader::loaded(s, name); });
}

QSharedPointer<ZanLibrary> ZanLoaderDelegate::load0(QString name)
{
    return forward<ZanLoader>([&](ZanLoader* s) { return ZanLoader::load(s, name); });
}
