// SPDX-License-Identifier: MIT
#include <zanbase/ZanPeriodicSchedule.h>

#include "zanperiodicschedule_p.h"

#include <algorithm>

// A periodic wait is a timed acquire on a semaphore that holds one resource for each pending
// cancel: timing out means the period has passed, acquiring means a cancel came. cancel() adds the
// resource and then tells the registered listeners. A listener's owner can consume a cancel
// through takeCancel() without blocking in wait().
ZanPeriodicSchedule::ZanPeriodicSchedule(int period)
    : cancels(0)
    , period(period)
    , d(new ZanPeriodicSchedulePrivate)
{}

ZanPeriodicSchedule::~ZanPeriodicSchedule()
{
    delete d;
}

QString ZanPeriodicSchedule::name() const
{
    return QStringLiteral("ZanPeriodicSchedule(%1)").arg(period);
}

bool ZanPeriodicSchedule::wait()
{
    if (period <= 0)
        return false;
    return !cancels.tryAcquire(1, period);
}

void ZanPeriodicSchedule::cancel()
{
    cancels.release(1);
    // Told only after the resource is added, so a takeCancel() prompted by this call can already
    // find it.
    d->notify();
}

bool ZanPeriodicSchedulePrivate::takeCancel(ZanPeriodicSchedule* schedule)
{
    return schedule->cancels.tryAcquire(1);
}

void ZanPeriodicSchedulePrivate::listen(ZanPeriodicSchedule* schedule, ZanCancelListener* listener)
{
    ZanPeriodicSchedulePrivate* const self = schedule->d;
    QMutexLocker locker(&self->mutex);
    self->listeners.append(listener);
}

void ZanPeriodicSchedulePrivate::unlisten(ZanPeriodicSchedule* schedule, ZanCancelListener* listener)
{
    ZanPeriodicSchedulePrivate* const self = schedule->d;
    QMutexLocker locker(&self->mutex);
    const auto found = std::find(self->listeners.begin(), self->listeners.end(), listener);
    if (found != self->listeners.end())
        self->listeners.erase(found);
}

void ZanPeriodicSchedulePrivate::notify()
{
    // Held through the calls, so once unlisten() returns no call to that listener is still in
    // progress.
    QMutexLocker locker(&mutex);
    for (ZanCancelListener* listener : qAsConst(listeners))
        listener->cancelled();
}
