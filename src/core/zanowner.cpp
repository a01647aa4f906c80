#include "zanowner_p.h"

#include <zanbase/ZanLibrary.h>

#include "../plugins/zanobject_p.h"

#include <QHash>
#include <QMutex>
#include <QWeakPointer>

namespace {
struct Owners
{
    QMutex mutex;
    QHash<const QObject*, QWeakPointer<QObject>> table;
};

// Never destroyed: owners may be released by other objects' destructors at process exit.
Owners& owners()
{
    static Owners* const table = new Owners;
    return *table;
}

void release(QObject* object)
{
    {
        Owners& o = owners();
        QMutexLocker locker(&o.mutex);
        auto it = o.table.find(object);
        if (it != o.table.end() && it->isNull())
            o.table.erase(it);
    }
    // A plug-in root's library may be the last one, whose destruction asks for the file's
    // unload on another thread: it is released only once the object is wholly gone.
    const QSharedPointer<ZanLibrary> library = zanTakeLibrary(object);
    delete object;
}
} // namespace

QSharedPointer<QObject> zanOwnerOf(QObject* object)
{
    if (!object)
        return QSharedPointer<QObject>();
    Owners& o = owners();
    QMutexLocker locker(&o.mutex);
    QWeakPointer<QObject>& entry = o.table[object];
    if (QSharedPointer<QObject> existing = entry.toStrongRef())
        return existing;
    QSharedPointer<QObject> made(object, &release);
    entry = made;
    return made;
}
