// SPDX-License-Identifier: MIT
#include "zansubscribers_p.h"

#include <QMutex>
#include <QVector>

#include <algorithm>

namespace {
struct Noted
{
    QMutex mutex;
    QVector<QWeakPointer<ZanDbusSubscriber>> list;
    // The list is swept of expired entries when it has grown to this size.
    int sweepAt = 64;
};

// Never destroyed: subscribers may be bound from other objects' destructors at process exit.
Noted& noted()
{
    static Noted* const table = new Noted;
    return *table;
}
} // namespace

void zanNoteSubscriber(const QWeakPointer<ZanDbusSubscriber>& subscriber)
{
    if (subscriber.isNull())
        return;
    Noted& n = noted();
    // Expired pointers are only let go of here (no object is deleted by that), so sweeping
    // under the lock runs no subscriber's code.
    QMutexLocker locker(&n.mutex);
    if (n.list.size() >= n.sweepAt) {
        n.list.erase(std::remove_if(n.list.begin(), n.list.end(),
                                    [](const QWeakPointer<ZanDbusSubscriber>& s) { return s.isNull(); }),
                     n.list.end());
        n.sweepAt = qMax(64, 2 * n.list.size());
    }
    n.list.append(subscriber);
}

QList<QSharedPointer<ZanDbusSubscriber>> zanLiveSubscribers()
{
    QVector<QWeakPointer<ZanDbusSubscriber>> copy;
    {
        Noted& n = noted();
        QMutexLocker locker(&n.mutex);
        copy = n.list;
    }
    QList<QSharedPointer<ZanDbusSubscriber>> live;
    for (const QWeakPointer<ZanDbusSubscriber>& subscriber : qAsConst(copy)) {
        if (QSharedPointer<ZanDbusSubscriber> held = subscriber.toStrongRef())
            live.append(held);
    }
    return live;
}
