#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QSharedPointer>
#include <QThread>

#include <atomic>

// The thread of one scheduled activity: alternates the activity's wait() and run() until one
// of them returns false. Named "ZanSchedulerThread-" + the activity's name. It shares the
// activity and releases it when the thread object is destroyed.
class ZanSchedulerThread : public QThread
{
    Q_OBJECT

public:
    ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent);
    ~ZanSchedulerThread() override;

    enum State
    {
        Starting,
        Waiting,
        Running,
    };
    // For introspection, from any thread: what the thread does now and since when (ms since
    // the epoch; the start of the current wait or run).
    QSharedPointer<ZanScheduledActivity> scheduled() const { return activity; }
    State state() const { return State(currentState.load(std::memory_order_relaxed)); }
    qint64 since() const { return sinceMs.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    void enter(State state);

    QSharedPointer<ZanScheduledActivity> activity;
    std::atomic<int> currentState{Starting};
    std::atomic<qint64> sinceMs{0};
};
