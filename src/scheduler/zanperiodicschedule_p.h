// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanPeriodicSchedule.h>

#include <QMutex>
#include <QVarLengthArray>

// Told of each cancel of a library schedule, right after its pending cancel is added: whoever
// keeps the schedule's waits without a thread blocked on its semaphore (the shared timers) ends
// such a wait at once instead of at its time-out.
class ZanCancelListener
{
public:
    // Runs on the cancelling thread with the schedule's listener lock held: it must neither
    // block for long nor add or remove listeners of the same schedule.
    virtual void cancelled() = 0;

    ZanCancelListener() = default;
    virtual ~ZanCancelListener() = default;
    Q_DISABLE_COPY(ZanCancelListener)
};

// The private part of a periodic (or daily) schedule: the listeners to its cancels, usually
// none or one. Thread-safety: `mutex` guards `listeners`; a listener is removed before it goes,
// so a cancel never reaches one that is gone.
class ZanPeriodicSchedulePrivate
{
public:
    // Takes one pending cancel of `schedule` if there is one, without waiting.
    static bool takeCancel(ZanPeriodicSchedule* schedule);
    static void listen(ZanPeriodicSchedule* schedule, ZanCancelListener* listener);
    static void unlisten(ZanPeriodicSchedule* schedule, ZanCancelListener* listener);

    void notify();

private:
    QMutex mutex;
    QVarLengthArray<ZanCancelListener*, 1> listeners;
};
