// SPDX-License-Identifier: MIT
#include "zanschedulerthread_p.h"

#include "zanlightdispatcher_p.h"

#include "../core/zancaught_p.h"

#include <QDateTime>
#include <QStringBuilder>

namespace {
const char ThreadPrefix[] = "ZanSchedulerThread-";
} // namespace

ZanSchedulerThread::ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent)
    : QThread(parent)
    , shared(std::move(activity))
{
    setObjectName(QLatin1String(ThreadPrefix) % (shared ? shared->name() : QString()));
    // Most activities never run an event loop on their thread: the platform's dispatcher would
    // give each one a main context and a descriptor it never uses, and making and dropping
    // thousands of those walks a process-wide list of them each time.
    setEventDispatcher(new ZanLightDispatcher);
}

ZanSchedulerThread::~ZanSchedulerThread()
{
    // A thread that has run deletes its dispatcher as it finishes (perhaps right now, on its
    // own thread, as this object's deletion comes from its finished() signal); one that never
    // started still holds it.
    if (!isRunning() && !isFinished())
        delete eventDispatcher();
}

QSharedPointer<ZanScheduledActivity> ZanSchedulerThread::activity() const
{
    QMutexLocker locker(&mutex);
    return shared;
}

void ZanSchedulerThread::run()
{
    QSharedPointer<ZanScheduledActivity> work = activity();
    // The first run comes only after a first wait; interruption requests are not looked at,
    // the activity ends the loop (a cancel makes its wait return false). The activity is the
    // plug-in's code: when its wait or run throws, that ends the activity (as a false would),
    // not the host; it is reported in one line with the activity's name.
    QString thrown;
    const bool ended = zanCaught(
        [this, &work] {
            if (!work)
                return;
            enter(Waiting);
            if (!work->wait())
                return;
            for (;;) {
                enter(Running);
                runCount.fetch_add(1, std::memory_order_relaxed);
                if (!work->run())
                    return;
                enter(Waiting);
                if (!work->wait())
                    return;
            }
        },
        thrown);
    if (!ended && state() == Running)
        failureCount.fetch_add(1, std::memory_order_relaxed);
    if (!ended)
        qWarning("scheduled activity %s %s; it is not run again",
                 qUtf8Printable(objectName().mid(int(qstrlen(ThreadPrefix)))), qUtf8Printable(thrown));
    // Let go of the activity as soon as its work is over, not when the pool gets round to
    // deleting this object: whoever stops the scheduler then finds it released.
    {
        QMutexLocker locker(&mutex);
        shared.reset();
    }
    work.reset();
}

void ZanSchedulerThread::enter(State state)
{
    sinceMs.store(QDateTime::currentMSecsSinceEpoch(), std::memory_order_relaxed);
    currentState.store(state, std::memory_order_relaxed);
}
