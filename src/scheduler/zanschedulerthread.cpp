#include "zanschedulerthread_p.h"

#include <QStringBuilder>

ZanSchedulerThread::ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent)
    : QThread(parent)
    , shared(std::move(activity))
{
    setObjectName(QLatin1String("ZanSchedulerThread-") % (shared ? shared->name() : QString()));
}

ZanSchedulerThread::~ZanSchedulerThread() = default;

QSharedPointer<ZanScheduledActivity> ZanSchedulerThread::activity() const
{
    QMutexLocker locker(&mutex);
    return shared;
}

void ZanSchedulerThread::run()
{
    QSharedPointer<ZanScheduledActivity> work = activity();
    // The first run comes only after a first wait; interruption requests are not looked at,
    // the activity ends the loop (a cancel makes its wait return false).
    if (work && work->wait()) {
        while (work->run() && work->wait()) {
        }
    }
    // Let go of the activity as soon as its work is over, not when the pool gets round to
    // deleting this object: whoever stops the scheduler then finds it released.
    {
        QMutexLocker locker(&mutex);
        shared.reset();
    }
    work.reset();
}
