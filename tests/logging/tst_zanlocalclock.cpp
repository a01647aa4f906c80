// SPDX-License-Identifier: MIT
#include "support/restorers.h"

#include "zanlocalclock_p.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QTest>

#include <time.h>

#include <optional>

namespace {

const QString stampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");
// Central European rules without any zone file: CET (+1), CEST (+2) from the last Sunday in
// March 01:00 UTC to the last Sunday in October 01:00 UTC.
const QByteArray central = "CET-1CEST,M3.5.0,M10.5.0/3";

// POSIX offsets count westward, so "EST5" lies five hours behind UTC and "JST-9" nine hours ahead.
void setZone(const QByteArray& zone)
{
    qputenv("TZ", zone);
    // Changing the environment alone is not enough: the C library may go on converting with the
    // zone it read earlier.
    tzset();
}

// The text must end in "Z": without it Qt reads local time, and the instant would depend on the
// zone in force at the call.
qint64 utc(const char* text)
{
    return QDateTime::fromString(QLatin1String(text), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

QString stamp(ZanLocalClock& clock, qint64 utcMSecs)
{
    char out[ZanLocalClock::MaxStampSize];
    // The length comes from the clock's return value, so the buffer needs no terminating null.
    return QString::fromLatin1(out, clock.stamp(utcMSecs, out));
}

} // namespace

// Each row sets TZ, stamps its instants with one clock and compares the text with Qt's own
// local-time conversion.
class tst_ZanLocalClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { zone.emplace("TZ"); }
    void cleanup()
    {
        zone.reset();
        // Must follow the reset, so that the C library rereads TZ after the guard is gone.
        tzset();
    }
    void matchesLocalTime_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QList<qint64>>("instants"); // stamped in this order by one clock

        QTest::newRow("epoch in UTC") << QByteArray("UTC0") << QList<qint64>{0, 999, 1000, 86399999};
        // Milliseconds must count up from the second below: -1001 is second -2 plus 999 ms,
        // 31.12.1969 23:59:58.999.
        QTest::newRow("before the epoch") << QByteArray("UTC0") << QList<qint64>{-1, -1000, -1001, -86400001};
        QTest::newRow("west of UTC") << QByteArray("EST5") << QList<qint64>{utc("2024-03-05T02:07:09.042Z")};
        QTest::newRow("half-hour zone")
            << QByteArray("IST-5:30") << QList<qint64>{utc("2024-12-31T18:29:59.999Z")};
        // Local time jumps here from 01:59:59.999 to 03:00:00.000.
        const qint64 spring = utc("2024-03-31T01:00:00.000Z");
        // Local time falls back here from 02:59:59.999 to 02:00:00.000.
        const qint64 autumn = utc("2024-10-27T01:00:00.000Z");
        // Within one second either side of a daylight-saving change, every stamp is exact.
        QTest::newRow("into summer time")
            << central
            << QList<qint64>{spring - 1500, spring - 1, spring, spring + 1, spring + 999, spring + 1000};
        QTest::newRow("out of summer time")
            << central << QList<qint64>{autumn - 1000, autumn - 1, autumn, autumn + 500, autumn + 3600000};
        QTest::newRow("leap day") << central << QList<qint64>{utc("2024-02-29T23:59:59.999Z")};
        QTest::newRow("last year with four digits")
            << QByteArray("UTC0") << QList<qint64>{utc("9999-12-31T23:59:59.999Z")};
        QTest::newRow("five-digit year")
            << QByteArray("UTC0") << QList<qint64>{utc("9999-12-31T23:59:59.999Z") + 1};
    }
    void matchesLocalTime()
    {
        // Hides the member of the same name, which holds the guard until cleanup().
        QFETCH(QByteArray, zone);
        QFETCH(QList<qint64>, instants);

        setZone(zone);
        // Shared by the row's instants, so an offset kept from one could spoil the next.
        ZanLocalClock clock;
        for (qint64 instant : instants)
            QCOMPARE(stamp(clock, instant),
                     QDateTime::fromMSecsSinceEpoch(instant, Qt::LocalTime).toString(stampFormat));
    }
    void zoneChangeSeenWithinASecond()
    {
        // A whole second, so +999 stays within it and +1000 begins the next.
        const qint64 second = utc("2024-06-01T12:00:00.000Z");
        ZanLocalClock clock;
        setZone("UTC0");
        QCOMPARE(stamp(clock, second), QStringLiteral("01.06.2024 12:00:00.000"));
        setZone("JST-9");
        // The offset is asked for at most once per second...
        QCOMPARE(stamp(clock, second + 999), QStringLiteral("01.06.2024 12:00:00.999"));
        // ...and the next second shows the new zone.
        QCOMPARE(stamp(clock, second + 1000), QStringLiteral("01.06.2024 21:00:01.000"));
    }

private:
    std::optional<RestoreEnvironment> zone;
};

QTEST_GUILESS_MAIN(tst_ZanLocalClock)
#include "tst_zanlocalclock.moc"
