#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QMutex>
#include <QSharedPointer>
#include <QThread>

// The thread of one scheduled activity: alternates the activity's wait() and run() until one
// of them returns false. Named "ZanSchedulerThread-" + the activity's name. It shares the
// activity until its run ends, so an activity whose thread is over is held by nobody else
// from the scheduler. Thread-safety: activity() may be called from any thread; the pointer is
// guarded by a mutex of the thread object, which is never held while the activity runs.
class ZanSchedulerThread : public QThread
{
    Q_OBJECT

public:
    ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent);
    ~ZanSchedulerThread() override;

    /// The activity, or null once the thread's run has ended.
    QSharedPointer<ZanScheduledActivity> activity() const;

protected:
    void run() override;

private:
    mutable QMutex mutex;
    QSharedPointer<ZanScheduledActivity> shared;
};
