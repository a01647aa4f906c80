#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QSharedPointer>
#include <QThread>

// The thread of one scheduled activity: alternates the activity's wait() and run() until one
// of them returns false, or throws (caught, reported as a Qt warning, and the end of the
// activity). Named "ZanSchedulerThread-" + the activity's name. It shares the activity and
// releases it when the thread object is destroyed.
class ZanSchedulerThread : public QThread
{
    Q_OBJECT

public:
    ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent);
    ~ZanSchedulerThread() override;

protected:
    void run() override;

private:
    QSharedPointer<ZanScheduledActivity> activity;
};
