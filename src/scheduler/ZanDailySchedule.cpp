// SPDX-License-Identifier: MIT
#include <zanbase/ZanDailySchedule.h>

#include <climits>

namespace {

constexpr int MSecsPerDay = 24 * 60 * 60 * 1000;

// The local moment of `time` on `date`. A local time that does not exist that day (the clocks
// jumped over it) gives the first whole minute after it that exists, so a window never starts
// at an invalid moment, which would make every wait return at once.
QDateTime localMoment(const QDate& date, const QTime& time)
{
    QDateTime moment(date, time, Qt::LocalTime);
    if (moment.isValid())
        return moment;
    const QTime minute(time.hour(), time.minute());
    for (int later = minute.msecsSinceStartOfDay() + 60000; later < MSecsPerDay; later += 60000) {
        moment = QDateTime(date, QTime::fromMSecsSinceStartOfDay(later), Qt::LocalTime);
        if (moment.isValid())
            return moment;
    }
    return QDateTime(date.addDays(1), QTime(0, 0), Qt::LocalTime);
}

} // namespace

ZanDailySchedule::ZanDailySchedule(const QTime& from, const QTime& to, int period)
    : ZanPeriodicSchedule(period)
    , from(from)
    , to(to)
{}

ZanDailySchedule::~ZanDailySchedule() = default;

QString ZanDailySchedule::name() const
{
    const QString format = QStringLiteral("hh:mm:ss");
    return QStringLiteral("ZanDailySchedule(%1-%2, %3)")
        .arg(from.toString(format), to.toString(format))
        .arg(period);
}

QDateTime ZanDailySchedule::nextMoment(const QDateTime& now) const
{
    if (period <= 0 || !from.isValid() || !to.isValid() || !now.isValid())
        return QDateTime();
    const QDateTime local = now.toLocalTime();
    const QDate today = local.date();
    QDateTime start = localMoment(today, from);
    // A window whose start is later in the day than its end crosses midnight.
    const bool crossesMidnight = from.msecsSinceStartOfDay() > to.msecsSinceStartOfDay();
    const QDateTime end = localMoment(crossesMidnight ? today.addDays(1) : today, to);
    if (start <= local && local <= end && local.msecsTo(end) >= period)
        return local.addMSecs(period);
    if (!(local < start))
        start = localMoment(today.addDays(1), from);
    return start;
}

QDateTime ZanDailySchedule::gridMoment(const QDateTime& now) const
{
    const QDateTime next = nextMoment(now);
    if (!next.isValid())
        return next;
    const QDateTime local = now.toLocalTime();
    const QDate today = local.date();
    const QDateTime start(today, from, Qt::LocalTime);
    const bool crossesMidnight = from.msecsSinceStartOfDay() > to.msecsSinceStartOfDay();
    const QDateTime end = localMoment(crossesMidnight ? today.addDays(1) : today, to);
    if (!start.isValid() || local < start || end < local)
        return next;
    const QDateTime moment = start.addMSecs((start.msecsTo(local) / period + 1) * period);
    return moment <= end ? moment : next;
}

bool ZanDailySchedule::wait()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next = nextMoment(now);
    if (!next.isValid())
        return false;
    // A timed wait may end before the local clock shows the moment (the clock was set back,
    // or it drifts against the wait's own clock): wait again for what is left.
    for (qint64 remaining = now.msecsTo(next); remaining > 0;
         remaining = QDateTime::currentDateTime().msecsTo(next)) {
        if (cancels.tryAcquire(1, int(qMin<qint64>(remaining, INT_MAX))))
            return false;
    }
    return true;
}
