#include "zanschedulerthread_p.h"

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
    if (!activity || !activity->wait())
        return;
    while (activity->run() && activity->wait()) {
    }
}
