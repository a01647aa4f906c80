// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractEventDispatcher>
#include <QList>

#include <condition_variable>
#include <mutex>

// The event dispatcher of a thread that mostly runs no event loop (a scheduled activity's):
// it holds no resources of its own until they are asked for, where the platform's default
// dispatcher gives every thread a main context, a wake-up descriptor and their bookkeeping.
// It still serves whatever the thread's code asks of it: posted events (including deferred
// deletions), timers, and socket notifiers (polled, with a wake-up descriptor made on the
// first notifier), so a local event loop on the thread works as elsewhere.
//
// Ownership: its thread owns it (Qt deletes it when the thread finishes). Thread-safety:
// wakeUp() and interrupt() may be called from any thread; everything else from its thread
// only, as for any dispatcher. `mutex` guards the wake-up state the two share.
class ZanLightDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    ZanLightDispatcher();
    ~ZanLightDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    using Interval = int;
#else
    using Interval = qint64;
#endif
    void registerTimer(int timerId, Interval interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    bool hasPendingEvents() override;
    void flush() override;
#endif

private:
    struct Timer
    {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject* object;
        qint64 due; // ms of the thread's monotonic clock
        bool firing;
    };

    // Sets `asked` (wakeUpAsked or interruptAsked) and wakes a blocked processEvents().
    void wake(bool* asked);
    // Sends the timer events that are due; true when it sent one.
    bool fireTimers();
    // Milliseconds until the next timer is due (-1: none).
    int untilNextTimer() const;
    // Blocks for at most `timeout` ms (-1: no limit) until woken or interrupted, or with
    // `sockets` a notifier's socket is ready; true when a notifier was activated.
    bool block(bool sockets, int timeout);

    QList<Timer> timers;
    QList<QSocketNotifier*> notifiers;

    mutable std::mutex mutex;
    std::condition_variable woken;
    bool wakeUpAsked = false;
    bool interruptAsked = false;
    // A descriptor that wakeUp() writes, so a poll() on the notifiers' sockets wakes too; -1
    // until the first notifier.
    int wakeFd = -1;
};
