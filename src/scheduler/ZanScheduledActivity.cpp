// SPDX-License-Identifier: MIT
#include <zanbase/ZanScheduledActivity.h>

// Delegates naming, waiting and cancelling to a shared schedule, and tolerates having none.
ZanScheduledActivity::ZanScheduledActivity(QSharedPointer<ZanSchedule> schedule)
    : schedule(std::move(schedule))
{}

ZanScheduledActivity::ZanScheduledActivity(const ZanScheduledActivity& other) = default;

ZanScheduledActivity& ZanScheduledActivity::operator=(const ZanScheduledActivity& other) = default;

ZanScheduledActivity::~ZanScheduledActivity() = default;

QString ZanScheduledActivity::name() const
{
    return schedule ? schedule->name() : QString();
}

bool ZanScheduledActivity::wait()
{
    // With no schedule this is false at once, so the scheduler thread ends before the first run().
    return schedule ? schedule->wait() : false;
}

void ZanScheduledActivity::cancel()
{
    // May come from another thread while wait() blocks in this same schedule.
    if (schedule)
        schedule->cancel();
}
