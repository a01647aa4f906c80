// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QMutex>
#include <QSharedPointer>
#include <QThread>

#include <atomic>

// The thread of one scheduled activity: alternates the activity's wait() and run() until one
// of them returns false, or throws (caught, reported as a Qt warning, and the end of the
// activity). Named "ZanSchedulerThread-" + the activity's name. It shares the activity until
// its run ends, so an activity whose thread is over is held by nobody else from the
// scheduler. Thread-safety: activity() may be called from any thread; the pointer is guarded
// by a mutex of the thread object, which is never held while the activity runs.
class ZanSchedulerThread : public QThread
{
    Q_OBJECT

public:
    ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent);
    ~ZanSchedulerThread() override;

    /// The activity, or null once the thread's run has ended.
    QSharedPointer<ZanScheduledActivity> activity() const;

    enum State
    {
        Starting,
        Waiting,
        Running,
    };
    // For the scheduler's status, from any thread: what the thread does now and since when (ms
    // since the epoch; the start of the current wait or run).
    State state() const { return State(currentState.load(std::memory_order_relaxed)); }
    qint64 since() const { return sinceMs.load(std::memory_order_relaxed); }
    // Runs begun, and runs that threw (which end the activity), for the scheduler's status.
    quint64 runs() const { return runCount.load(std::memory_order_relaxed); }
    quint64 failures() const { return failureCount.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    void enter(State state);

    mutable QMutex mutex;
    QSharedPointer<ZanScheduledActivity> shared;
    std::atomic<int> currentState{Starting};
    std::atomic<qint64> sinceMs{0};
    std::atomic<quint64> runCount{0};
    std::atomic<quint64> failureCount{0};
};
