// SPDX-License-Identifier: MIT
#include <zanbase/ZanClusterActivity.h>

#include "zanclusteractivity_p.h"

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDbus.h>

#include <QDateTime>
#include <QJsonObject>
#include <QUrl>

#include <climits>

namespace {

// The due time of the work under way on this thread, for the work to read.
thread_local qint64 dueOfThisRun = 0;

} // namespace

ZanClusterGrid::ZanClusterGrid(QSharedPointer<ZanSchedule> work)
    : work(std::move(work))
{}

ZanClusterGrid::~ZanClusterGrid() = default;

QString ZanClusterGrid::name() const
{
    return work ? work->name() : QString();
}

// Gives the first shared moment after nowMs, or -1 when there is none. A null work also ends at
// -1, because both casts of a null pointer give null.
qint64 ZanClusterGrid::nextDue(qint64 nowMs) const
{
    const ZanSchedule* const schedule = work.data();
    if (const auto* daily = dynamic_cast<const ZanDailySchedule*>(schedule)) {
        const QDateTime next = daily->gridMoment(QDateTime::fromMSecsSinceEpoch(nowMs));
        return next.isValid() ? next.toMSecsSinceEpoch() : -1;
    }
    const auto* periodic = dynamic_cast<const ZanPeriodicSchedule*>(schedule);
    if (!periodic || periodic->periodMs() <= 0 || nowMs < 0)
        return -1;
    // Every multiple of the period since the epoch: the same moments on every host whose clock
    // is right, whenever each started.
    const qint64 period = periodic->periodMs();
    // Strictly later than nowMs, even when nowMs is itself a multiple: with a period of 60000,
    // both 120000 and 125000 give 180000. So a wait() that begins exactly on a due time does not
    // return that one again.
    return (nowMs / period + 1) * period;
}

// Aims at the next moment after the clock's reading at the call, so due times that passed before
// it are skipped, not made up for. False means cancelled or no due time, and then `due` keeps its
// old value.
bool ZanClusterGrid::wait()
{
    const qint64 next = nextDue(QDateTime::currentMSecsSinceEpoch());
    if (next < 0)
        return false;
    // Measured against the system clock each time a timed wait ends, which may be early
    // against it (the clock was set back, or it drifts): every host runs at the due time
    // itself, never before it.
    for (qint64 left = next - QDateTime::currentMSecsSinceEpoch(); left > 0;
         left = next - QDateTime::currentMSecsSinceEpoch()) {
        // The limit is an int, so a wait longer than INT_MAX milliseconds (almost 25 days) takes
        // several rounds of the loop.
        if (cancels.tryAcquire(1, int(qMin<qint64>(left, INT_MAX))))
            return false;
    }
    // Catches a cancel() that came after the last timed wait ended, so that it still wins over a
    // due time already reached.
    if (cancels.tryAcquire(1))
        return false;
    due = next;
    return true;
}

void ZanClusterGrid::cancel()
{
    // The permit stays until a wait() takes it: a cancel() made while nobody waits ends the next
    // wait() at once, and two calls end two waits.
    cancels.release(1);
}

// Sets `why` only when the result is Alone.
ZanClusterActivityPrivate::Claim ZanClusterActivityPrivate::claim(qint64 due, QString* why) const
{
    QJsonObject request{{QStringLiteral("name"), name}, {QStringLiteral("due"), double(due)}};
    QJsonObject reply;
    if (ZanDbus::invoke(dbus, QUrl(QStringLiteral("//zannats/claim")), &request, &reply))
        return Ours;
    // Compared with an explicit false because a reply without "claimed" yields an undefined value,
    // which is not equal to it; toBool() would turn such a reply into Theirs.
    if (reply.value(QLatin1String("claimed")) == QJsonValue(false))
        return Theirs;
    const QJsonValue error = reply.value(QLatin1String("error"));
    *why = error.isString() ? error.toString()
                            : QStringLiteral("no cluster bridge answers at //zannats (is zannats loaded and "
                                             "configured?)");
    return Alone;
}

bool ZanClusterActivityPrivate::runWork(qint64 due)
{
    // The destructor puts the due time back to 0 on every way out of run(), an exception included.
    struct Marked
    {
        explicit Marked(qint64 due) { dueOfThisRun = due; }
        ~Marked() { dueOfThisRun = 0; }
        Q_DISABLE_COPY(Marked)
    } marked(due);
    return work->run();
}

// One line when the host finds itself alone, and one when the cluster answers again: not one
// for each due time.
void ZanClusterActivityPrivate::sayAlone(bool nowAlone, const QString& why)
{
    if (nowAlone == alone)
        return;
    alone = nowAlone;
    if (!nowAlone) {
        qInfo("%s: the cluster answers again; each due time runs on one host", qUtf8Printable(activityName));
        return;
    }
    qWarning("%s: alone, without the cluster (%s); each due time %s", qUtf8Printable(activityName),
             qUtf8Printable(why),
             whenAlone == ZanClusterActivity::RunAlone ? "runs here until it answers again"
                                                       : "is skipped here until it answers again");
}

ZanClusterActivity::ZanClusterActivity(QSharedPointer<ZanScheduledActivity> work, ZanDbus* dbus,
                                       WhenAlone whenAlone, bool repeat, const QString& clusterName)
    : ZanScheduledActivity(QSharedPointer<ZanSchedule>(
          new ZanClusterGrid(work ? work->scheduleShared() : QSharedPointer<ZanSchedule>())))
    , d(new ZanClusterActivityPrivate)
{
    // Moved only here, since the base class initialiser above still reads `work`; from here on
    // only d->work may be used.
    d->work = std::move(work);
    d->dbus = dbus;
    d->whenAlone = whenAlone;
    d->repeat = repeat;
    // A plain pointer to the grid made above, which the schedule's shared pointer owns; it is not
    // deleted with d.
    d->grid = static_cast<ZanClusterGrid*>(schedule.data());
    const QString workName = d->work ? d->work->name() : QString();
    d->name = clusterName.isEmpty() ? workName : clusterName;
    d->activityName = QStringLiteral("ZanClusterActivity(%1)").arg(workName);
    if (d->work && d->grid->nextDue(QDateTime::currentMSecsSinceEpoch()) < 0)
        qWarning("%s: its schedule has no due times the hosts can share (a periodic or daily schedule "
                 "with a period has); it does not run",
                 qUtf8Printable(d->activityName));
}

ZanClusterActivity::~ZanClusterActivity()
{
    delete d;
}

QString ZanClusterActivity::name() const
{
    return d->activityName;
}

// Expects the grid's wait() to have returned true first, as that sets the due time claimed here.
// The result is the work's own when it runs here, `repeat` when another host has the due time, and
// true when it is skipped for being alone.
bool ZanClusterActivity::run()
{
    if (!d->work)
        return false;
    const qint64 due = d->grid->due;
    QString why;
    switch (d->claim(due, &why)) {
    case ZanClusterActivityPrivate::Ours:
        d->sayAlone(false, why);
        return d->runWork(due);
    case ZanClusterActivityPrivate::Theirs:
        // A lost claim is an answer from the cluster too, so it ends the alone state just as a won
        // one does.
        d->sayAlone(false, why);
        return d->repeat;
    case ZanClusterActivityPrivate::Alone:
        break;
    }
    d->sayAlone(true, why);
    return d->whenAlone == RunAlone ? d->runWork(due) : true;
}

QString ZanClusterActivity::clusterName() const
{
    return d->name;
}

qint64 ZanClusterActivity::nextDue(qint64 nowMs) const
{
    return d->grid->nextDue(nowMs);
}

// The value is kept per thread: work that hands parts of itself to other threads must read it
// first and pass it on, as they would read 0.
qint64 ZanClusterActivity::runningDue()
{
    return dueOfThisRun;
}
