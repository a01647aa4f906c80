#include "zanowner_p.h"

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
