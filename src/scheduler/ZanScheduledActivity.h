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
 *
 * @code
 * class Cleanup : public ZanScheduledActivity
 * {
 * public:
 *     Cleanup() : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(60000))) {}
 *     bool run() override { return removeOldFiles(); } // false ends the activity
 * };
 * ZanScheduler::schedule(zanScheduler, QSharedPointer<ZanScheduledActivity>(new Cleanup));
 * @endcode
 */
class ZANBASE_EXPORT ZanScheduledActivity : public ZanSchedule
{
public:
    /** Runs by @p schedule, which it shares (may be null). */
    explicit ZanScheduledActivity(QSharedPointer<ZanSchedule> schedule);
    /** Shares @p other's schedule. */
    ZanScheduledActivity(const ZanScheduledActivity& other);
    /** Shares @p other's schedule. */
    ZanScheduledActivity& operator=(const ZanScheduledActivity& other);
    ~ZanScheduledActivity() override;

    /** The schedule's name; empty without a schedule. */
    QString name() const override;
    /** The schedule's wait; false without a schedule. */
    bool wait() override;
    /** The schedule's cancel; nothing without a schedule. */
    void cancel() override;
    /** Does the work of one moment; true to go on, false to end the activity. */
    virtual bool run() = 0;

    /** The schedule it runs by (shared; may be null). */
    QSharedPointer<ZanSchedule> scheduleShared() const { return schedule; }

protected:
    QSharedPointer<ZanSchedule> schedule; ///< The schedule (shared; may be null).
};
