// SPDX-License-Identifier: MIT
#include "zanheld_p.h"

#include <QMutex>
#include <QVector>

#include <algorithm>
#include <atomic>

namespace {
template <class T> struct Noted
{
    QMutex mutex;
    QVector<QWeakPointer<T>> list;
    // The list is swept of expired entries when it has grown to this size.
    int sweepAt = 64;

    void note(const QWeakPointer<T>& object)
    {
        if (object.isNull())
            return;
        // Expired pointers are only let go of here (no object is deleted by that), so sweeping
        // under the lock runs no code of theirs.
        QMutexLocker locker(&mutex);
        if (list.size() >= sweepAt) {
            list.erase(
                std::remove_if(list.begin(), list.end(), [](const QWeakPointer<T>& o) { return o.isNull(); }),
                list.end());
            sweepAt = qMax(64, 2 * list.size());
        }
        list.append(object);
    }

    QList<QSharedPointer<T>> live()
    {
        QVector<QWeakPointer<T>> copy;
        {
            QMutexLocker locker(&mutex);
            copy = list;
        }
        QList<QSharedPointer<T>> held;
        for (const QWeakPointer<T>& object : qAsConst(copy)) {
            if (QSharedPointer<T> strong = object.toStrongRef())
                held.append(strong);
        }
        return held;
    }
};

// Never destroyed: objects may be noted from other objects' destructors at process exit.
Noted<ZanDbusSubscriber>& subscribers()
{
    static auto* const noted = new Noted<ZanDbusSubscriber>;
    return *noted;
}

Noted<ZanJob>& jobs()
{
    static auto* const noted = new Noted<ZanJob>;
    return *noted;
}

std::atomic<int> unloadableFiles{0};

// Only an unloadable plug-in's objects need noting, and those are handed over while its file
// is counted (from before its root is made), so with none mapped nothing is noted.
bool unloadableMapped()
{
    return unloadableFiles.load(std::memory_order_relaxed) > 0;
}
} // namespace

void zanNoteSubscriber(const QWeakPointer<ZanDbusSubscriber>& subscriber)
{
    if (unloadableMapped())
        subscribers().note(subscriber);
}

void zanNoteJob(const QSharedPointer<ZanJob>& job)
{
    if (unloadableMapped())
        jobs().note(job.toWeakRef());
}

QList<QSharedPointer<ZanDbusSubscriber>> zanLiveSubscribers()
{
    return subscribers().live();
}

QList<QSharedPointer<ZanJob>> zanLiveJobs()
{
    return jobs().live();
}

void zanUnloadableMapped(int change)
{
    unloadableFiles.fetch_add(change, std::memory_order_relaxed);
}
