#include "zanschedulerthread_p.h"

#include <QDateTime>
#include <QStringBuilder>

ZanSchedulerThread::ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent)
    : QThread(parent)
    , activity(std::move(activity))
{
    setObjectName(QLatin1String("ZanSchedulerThread-") %
                  (this->activity ? this->activity->name() : QString()));
}

ZanSchedulerThread::~ZanSchedulerThread() = default;

void ZanSchedulerThread::run()
{
    // The first run comes only after a first wait; interruption requests are not looked at,
    // the activity ends the loop (a cancel makes its wait return false).
    if (!activity)
        return;
    enter(Waiting);
    if (!activity->wait())
        return;
    for (;;) {
        enter(Running);
        if (!activity->run())
            return;
        enter(Waiting);
        if (!activity->wait())
            return;
    }
}

void ZanSchedulerThread::enter(State state)
{
    sinceMs.store(QDateTime::currentMSecsSinceEpoch(), std::memory_order_relaxed);
    currentState.store(state, std::memory_order_relaxed);
}
