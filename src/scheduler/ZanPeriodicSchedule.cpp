// SPDX-License-Identifier: MIT
#include <zanbase/ZanPeriodicSchedule.h>

// Times a fixed period by waiting on a semaphore that cancelling releases.
ZanPeriodicSchedule::ZanPeriodicSchedule(int period)
    : cancels(0)
    , period(period)
{}

ZanPeriodicSchedule::~ZanPeriodicSchedule() = default;

QString ZanPeriodicSchedule::name() const
{
    return QStringLiteral("ZanPeriodicSchedule(%1)").arg(period);
}

bool ZanPeriodicSchedule::wait()
{
    if (period <= 0)
        return false;
    // Timing out is the success here: a permit obtained within period ms means cancelled.
    return !cancels.tryAcquire(1, period);
}

void ZanPeriodicSchedule::cancel()
{
    // The permit stays until taken, so a cancel made before wait() still ends it.
    cancels.release(1);
}
