// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QString>

class ZanDbus;
class ZanClusterActivityPrivate;

/**
 * Runs its work, for each due time, on one host of a cluster only: every host that schedules
 * it under the same name asks the cluster bridge for that due time first
 * (`//zannats/claim {"name": NAME, "due": MS}`), and only the host the cluster gives it to
 * runs the work; the others skip that due time. A fleet thus sends one daily report, not one
 * per machine; when the host that ran the last one dies, the next due time runs elsewhere.
 *
 * The due times are the same on every host: the moments of the work's schedule put on a grid
 * instead of a period after the last run. A periodic schedule of period P is due at every
 * multiple of P since 1970-01-01 00:00 UTC; a daily one at the window's start and every period
 * after it inside the window, in local time (ZanDailySchedule::gridMoment()), so hosts of one
 * time zone share them. A wait returns only once the system clock shows the due time, and the
 * claim names that due time however late the wait returned. The work's schedule is read for
 * its period and window only (its own wait and cancel are never used); any schedule of
 * another class has no such grid, and the activity then does not run (one warning).
 *
 * With no bridge on the bus, or a bridge that cannot reach its servers, the host is alone: the
 * activity says so in one line (and again in one line once the cluster answers again) and
 * runs each due time (RunAlone) or skips it (SkipAlone).
 *
 * A due time run elsewhere counts as a run that goes on when `repeat` is true; with `repeat`
 * false it ends the activity here, as the work that ran once ends it on the host that ran it.
 *
 * Ownership: holds the work (shared) and its private part; the bus is not owned and must
 * outlive the runs (normally the bus delegate). Not copyable.
 * Thread-safety: as any activity: wait() and run() on one thread at a time, cancel() from any
 * thread. runningDue() reads the calling thread's own state.
 *
 * @code
 * auto report = QSharedPointer<ZanScheduledActivity>(new ZanDbusActivity(daily, zanDbus, url, true));
 * ZanScheduler::schedule(zanScheduler, QSharedPointer<ZanScheduledActivity>(
 *     new ZanClusterActivity(report, zanDbus, ZanClusterActivity::SkipAlone)));
 * @endcode
 */
class ZANBASE_EXPORT ZanClusterActivity : public ZanScheduledActivity
{
public:
    /** What a host that cannot ask the cluster does with a due time. */
    enum WhenAlone
    {
        RunAlone,  ///< it runs the work, as a host without a cluster would
        SkipAlone, ///< it skips the due time
    };

    /**
     * Runs @p work (shared) once across the cluster for each due time of its schedule, asking
     * through @p dbus (not owned; may be null: always alone). The hosts share due times under
     * @p clusterName, or under the work's name when it is empty.
     */
    ZanClusterActivity(QSharedPointer<ZanScheduledActivity> work, ZanDbus* dbus, WhenAlone whenAlone,
                       bool repeat = true, const QString& clusterName = QString());
    ~ZanClusterActivity() override;

    /** "ZanClusterActivity(<the work's name>)". */
    QString name() const override;
    /** Asks the cluster for the due time the last wait ended at; runs the work when it is ours. */
    bool run() override;

    /** The name the hosts share due times under. */
    QString clusterName() const;
    /**
     * The first due time after @p nowMs (ms since the epoch) of the work's schedule; -1 when
     * it has none (no period, no window, or a schedule of another class).
     */
    qint64 nextDue(qint64 nowMs) const;
    /**
     * The due time (ms since the epoch) of the work this thread runs now for a cluster
     * activity, so that the work can tell which one it is; 0 outside such a run.
     */
    static qint64 runningDue();

private:
    ZanClusterActivityPrivate* const d;
    Q_DISABLE_COPY(ZanClusterActivity)
};
