// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanPeriodicSchedule.h>

#include <QDateTime>
#include <QTime>

/**
 * A schedule that fires every `period` milliseconds inside a window of local time that repeats
 * each day, from `from` to `to`. A window whose `from` is later in the day than its `to`
 * crosses midnight; the window considered always starts today, so between midnight and `to`
 * a wait counts as outside and lasts until that day's `from`. With `from` equal to `to` the
 * window is a single instant, reached once a day.
 *
 * A wait that starts inside the window with at least one period left returns true a period
 * later; any other wait returns true at the window's next start, and only once that moment has
 * really been reached on the local clock. Time-outs are always positive and at most about a
 * day, also across daylight-saving changes: a `from` or `to` that does not exist on a given day
 * (it falls into a clock change's gap) counts as the first local time after the gap.
 *
 * Ownership and thread-safety: as ZanPeriodicSchedule; `from`, `to` and `period` never change.
 */
class ZANBASE_EXPORT ZanDailySchedule : public ZanPeriodicSchedule
{
public:
    /** Fires every @p period milliseconds between @p from and @p to each day (local time). */
    ZanDailySchedule(const QTime& from, const QTime& to, int period);
    ~ZanDailySchedule() override;

    /** "ZanDailySchedule(hh:mm:ss-hh:mm:ss, <period>)". */
    QString name() const override;
    /** Waits as described above; false when cancelled or when the schedule never runs. */
    bool wait() override;

    /**
     * The moment at which a wait that starts at the local time `now` returns true (unless it is
     * cancelled): `now` plus one period inside the window, otherwise the window's next start.
     * Invalid when the schedule never runs: a period of 0 or less, or an invalid `from` or `to`.
     */
    QDateTime nextMoment(const QDateTime& now) const;
    /**
     * The first moment after the local time `now` on the grid of the window's start and every
     * period after it while inside the window: the same moments whenever a wait starts, where
     * nextMoment() counts a period from `now`. Outside the window, and when the window's start
     * falls into a clock change's gap, the window's next start as nextMoment() gives it.
     * Invalid when the schedule never runs.
     */
    QDateTime gridMoment(const QDateTime& now) const;

protected:
    const QTime from; ///< Start of the daily window.
    const QTime to;   ///< End of the daily window.

private:
    Q_DISABLE_COPY(ZanDailySchedule)
};
