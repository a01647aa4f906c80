// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanSchedule.h>

#include <QSharedPointer>

/**
 * A schedule plus the work to do at its moments: name(), wait() and cancel() go to the
 * schedule it holds, run() does the work and says whether to go on (true) or to end (false).
 * A null schedule gives an empty name, a wait that returns false and a cancel without effect.
 *
 * Ownership: shares its schedule with whoever made the activity; copies share it too, and so
 * share its pending cancels. Activities themselves are shared through QSharedPointer.
 * Thread-safety: as the schedule's; run() is called on the thread that waits.
 */
class ZANBASE_EXPORT ZanScheduledActivity : public ZanSchedule
{
public:
    explicit ZanScheduledActivity(QSharedPointer<ZanSchedule> schedule);
    ZanScheduledActivity(const ZanScheduledActivity& other);
    ZanScheduledActivity& operator=(const ZanScheduledActivity& other);
    ~ZanScheduledActivity() override;

    QString name() const override;
    bool wait() override;
    void cancel() override;
    virtual bool run() = 0;

    /// The schedule it runs by (shared; may be null).
    QSharedPointer<ZanSchedule> scheduleShared() const { return schedule; }

protected:
    QSharedPointer<ZanSchedule> schedule;
};
