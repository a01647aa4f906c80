// SPDX-License-Identifier: MIT
#include "zanowner_p.h"

#include <zanbase/ZanLibrary.h>

#include "../plugins/zanobject_p.h"

#include <QHash>
#include <QMutex>
#include <QWeakPointer>

namespace {
struct Entry
{
    QWeakPointer<QObject> owner;
    // The object's class, read when it was taken over (it may be mid-destruction later): what
    // keeps a retired plug-in file mapped is found by it.
    const QMetaObject* meta = nullptr;
    // Set from the moment the last owner went until the object is deleted: the object still
    // looks alive to a QPointer then, but must not get a second owner.
    bool dying = false;
};

struct Owners
{
    QMutex mutex;
    QHash<const QObject*, Entry> table;
};

// Never destroyed: owners may be released by other objects' destructors at process exit.
Owners& owners()
{
    static Owners* const table = new Owners;
    return *table;
}

void release(QObject* object)
{
    Owners& o = owners();
    {
        QMutexLocker locker(&o.mutex);
        auto it = o.table.find(object);
        if (it != o.table.end() && it->owner.isNull())
            it->dying = true;
    }
    {
        // A plug-in root's library may be the last one, whose destruction asks for the file's
        // unload on another thread: it is released only once the object is wholly gone.
        const QSharedPointer<ZanLibrary> library = zanTakeLibrary(object);
        delete object;
    }
    QMutexLocker locker(&o.mutex);
    auto it = o.table.find(object);
    if (it != o.table.end() && it->dying)
        o.table.erase(it);
}
} // namespace

QSharedPointer<QObject> zanOwnerOf(QObject* object)
{
    if (!object)
        return QSharedPointer<QObject>();
    Owners& o = owners();
    QMutexLocker locker(&o.mutex);
    Entry& entry = o.table[object];
    if (entry.dying)
        return QSharedPointer<QObject>();
    if (QSharedPointer<QObject> existing = entry.owner.toStrongRef())
        return existing;
    QSharedPointer<QObject> made(object, &release);
    entry.owner = made;
    entry.meta = object->metaObject();
    return made;
}

QVector<QPair<const QObject*, const QMetaObject*>> zanOwnedObjects()
{
    Owners& o = owners();
    QMutexLocker locker(&o.mutex);
    QVector<QPair<const QObject*, const QMetaObject*>> list;
    list.reserve(o.table.size());
    for (auto it = o.table.cbegin(); it != o.table.cend(); ++it)
        list.append({it.key(), it->meta});
    return list;
}

bool zanHoldIfAlive(QObject* object, QSharedPointer<QObject>& holder)
{
    Owners& o = owners();
    QMutexLocker locker(&o.mutex);
    const auto found = o.table.constFind(object);
    if (found == o.table.constEnd())
        return true;
    if (found->dying)
        return false;
    holder = found->owner.toStrongRef();
    // An entry whose owner has just gone but whose release has not yet begun is dying too.
    return !holder.isNull();
}
