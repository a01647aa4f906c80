// SPDX-License-Identifier: MIT
#include "support/timeout.h"

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanPeriodicSchedule.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

// A bus that answers every request with a fixed result and remembers what it was asked.
class AnsweringBus : public ZanDbus
{
public:
    explicit AnsweringBus(bool answer)
        : answer(answer)
    {}

    bool answer;
    int invocations = 0;
    QUrl lastUrl;
    bool lastHadRequestOrReply = false;

protected:
    bool bind0(const QUrl&, QWeakPointer<ZanDbusSubscriber>) override { return false; }
    bool find0(const QUrl&) override { return false; }
    QList<QUrl> findAll0(const QRegularExpression&) override { return {}; }
    bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        ++invocations;
        lastUrl = url;
        lastHadRequestOrReply = request || reply;
        return answer;
    }
};

// Runs one wait of `schedule` on a thread of its own; done is released when it has returned.
struct WaitingThread
{
    explicit WaitingThread(ZanSchedule* schedule)
        : thread(QThread::create([this, schedule] {
            result = schedule->wait();
            done.release();
        }))
    {
        thread->start();
    }
    ~WaitingThread() { thread->wait(); }

    QSemaphore done;
    bool result = true;
    std::unique_ptr<QThread> thread;
};

const QDate Day(2024, 1, 15);

QDateTime at(const QDate& date, int hour, int minute, int second = 0)
{
    return QDateTime(date, QTime(hour, minute, second), Qt::LocalTime);
}

} // namespace

Q_DECLARE_METATYPE(QSharedPointer<ZanSchedule>)

class tst_ZanSchedules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The fixed-time cases are about window arithmetic, not about daylight saving: run them in
        // a zone without clock changes. The daylight-saving case runs in a child process.
        if (qEnvironmentVariableIsEmpty("ZAN_TZ_CHILD")) {
            qputenv("TZ", "UTC");
            tzset();
        }
    }

    void periodicNeverRunsWithoutPositivePeriod_data()
    {
        QTest::addColumn<int>("period");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -5;
    }
    void periodicNeverRunsWithoutPositivePeriod()
    {
        QFETCH(int, period);
        ZanPeriodicSchedule periodic(period);
        ZanDailySchedule daily(QTime(0, 0), QTime(23, 59), period);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!periodic.wait());
        QVERIFY(!daily.wait());
        QVERIFY(!daily.nextMoment(QDateTime::currentDateTime()).isValid());
        QVERIFY(timer.elapsed() < 1000);
    }
    void periodicWaitsOnePeriod()
    {
        ZanPeriodicSchedule schedule(100);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(schedule.wait());
        QVERIFY2(timer.elapsed() >= 99, qPrintable(QString::number(timer.elapsed())));
    }
    void cancelEndsRunningWait()
    {
        ZanPeriodicSchedule schedule(600000);
        WaitingThread waiting(&schedule);
        schedule.cancel();
        QVERIFY(waiting.done.tryAcquire(1, TestTimeout));
        QVERIFY(!waiting.result);
    }
    void eachCancelIsConsumedByOneWait()
    {
        // A period long enough that a loaded machine cannot take two immediate returns for one.
        const int period = 1000;
        ZanPeriodicSchedule schedule(period);
        schedule.cancel();
        schedule.cancel();
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!schedule.wait());
        QVERIFY(!schedule.wait());
        QVERIFY(timer.elapsed() < period);
        timer.restart();
        QVERIFY(schedule.wait());
        QVERIFY(timer.elapsed() >= period - 1);
    }

    void dailyNextMoment_data()
    {
        QTest::addColumn<QTime>("from");
        QTest::addColumn<QTime>("to");
        QTest::addColumn<int>("period");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("expected");

        const QTime eight(8, 0), six(18, 0);
        const QDate next = Day.addDays(1);
        QTest::newRow("before the window") << eight << six << 60000 << at(Day, 7, 0) << at(Day, 8, 0);
        QTest::newRow("at the start") << eight << six << 60000 << at(Day, 8, 0) << at(Day, 8, 1);
        QTest::newRow("inside") << eight << six << 60000 << at(Day, 12, 0) << at(Day, 12, 1);
        QTest::newRow("exactly one period before the end")
            << eight << six << 60000 << at(Day, 17, 59) << at(Day, 18, 0);
        QTest::newRow("less than a period before the end")
            << eight << six << 60000 << at(Day, 17, 59, 30) << at(next, 8, 0);
        QTest::newRow("at the end") << eight << six << 60000 << at(Day, 18, 0) << at(next, 8, 0);
        QTest::newRow("after the window") << eight << six << 60000 << at(Day, 19, 0) << at(next, 8, 0);
        QTest::newRow("period longer than the window")
            << eight << QTime(8, 0, 30) << 60000 << at(Day, 8, 0) << at(next, 8, 0);

        const QTime ten(22, 0), morning(6, 0);
        QTest::newRow("across midnight, at 23:00")
            << ten << morning << 60000 << at(Day, 23, 0) << at(Day, 23, 1);
        QTest::newRow("across midnight, at 02:00")
            << ten << morning << 60000 << at(Day, 2, 0) << at(Day, 22, 0);
        QTest::newRow("across midnight, at 12:00")
            << ten << morning << 60000 << at(Day, 12, 0) << at(Day, 22, 0);

        const QTime noon(12, 0);
        QTest::newRow("single instant, before") << noon << noon << 1000 << at(Day, 11, 0) << at(Day, 12, 0);
        QTest::newRow("single instant, at it") << noon << noon << 1000 << at(Day, 12, 0) << at(next, 12, 0);
        QTest::newRow("single instant, after") << noon << noon << 1000 << at(Day, 13, 0) << at(next, 12, 0);

        QTest::newRow("invalid start never runs") << QTime() << six << 60000 << at(Day, 12, 0) << QDateTime();
        QTest::newRow("invalid end never runs")
            << eight << QTime(25, 0) << 60000 << at(Day, 12, 0) << QDateTime();
    }
    void dailyNextMoment()
    {
        QFETCH(QTime, from);
        QFETCH(QTime, to);
        QFETCH(int, period);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, expected);
        ZanDailySchedule schedule(from, to, period);
        QCOMPARE(schedule.nextMoment(now), expected);
        if (expected.isValid())
            QVERIFY(now.msecsTo(expected) > 0);
        else
            QVERIFY(!schedule.wait());
    }
    // The grid of the window's start and every period after it, whenever the wait starts.
    void dailyGridMoment_data()
    {
        QTest::addColumn<QTime>("from");
        QTest::addColumn<QTime>("to");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("expected");
        const QTime eight(8, 0), six(18, 0);
        const QDate next = Day.addDays(1);
        QTest::newRow("before the window") << eight << six << at(Day, 7, 0) << at(Day, 8, 0);
        QTest::newRow("at the start") << eight << six << at(Day, 8, 0) << at(Day, 9, 0);
        QTest::newRow("between two") << eight << six << at(Day, 12, 30) << at(Day, 13, 0);
        QTest::newRow("a second before one") << eight << six << at(Day, 12, 59, 59) << at(Day, 13, 0);
        QTest::newRow("the end is on the grid") << eight << six << at(Day, 17, 30) << at(Day, 18, 0);
        QTest::newRow("at the end") << eight << six << at(Day, 18, 0) << at(next, 8, 0);
        QTest::newRow("off the grid's end") << eight << QTime(17, 30) << at(Day, 17, 10) << at(next, 8, 0);
        QTest::newRow("across midnight, at 23:10")
            << QTime(22, 0) << QTime(6, 0) << at(Day, 23, 10) << at(next, 0, 0);
        QTest::newRow("across midnight, at 02:00")
            << QTime(22, 0) << QTime(6, 0) << at(Day, 2, 0) << at(Day, 22, 0);
        QTest::newRow("single instant") << QTime(12, 0) << QTime(12, 0) << at(Day, 12, 0) << at(next, 12, 0);
        QTest::newRow("invalid start") << QTime() << six << at(Day, 12, 0) << QDateTime();
    }
    void dailyGridMoment()
    {
        QFETCH(QTime, from);
        QFETCH(QTime, to);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, expected);
        QCOMPARE(ZanDailySchedule(from, to, 3600000).gridMoment(now), expected);
    }
    void dailyWaitReturnsAtWindowStart()
    {
        if (QTime::currentTime() > QTime(23, 58))
            QSKIP("The window would start tomorrow");
        // A wait before the window returns true once the local clock shows the window's start,
        // never early. The window is an hour long with a short period, so a machine too loaded to
        // begin the wait before the start finds itself inside the window and waits one period,
        // not until tomorrow.
        const QDateTime start = QDateTime::currentDateTime().addMSecs(300);
        ZanDailySchedule schedule(start.time(), start.time().addSecs(3600), 1000);
        QVERIFY(schedule.wait());
        QVERIFY(QDateTime::currentDateTime() >= start);
    }
    void dailyWaitIsCancelled()
    {
        const QTime inAnHour = QTime::currentTime().addSecs(3600);
        ZanDailySchedule schedule(inAnHour, inAnHour.addSecs(60), 60000);
        WaitingThread waiting(&schedule);
        schedule.cancel();
        QVERIFY(waiting.done.tryAcquire(1, TestTimeout));
        QVERIFY(!waiting.result);
    }
    // Waits computed across a daylight-saving change stay positive and as long as the real time
    // between the two local moments, also when the window's start falls into the skipped hour.
    void dailyAcrossDaylightSavingChanges()
    {
        if (qEnvironmentVariableIsEmpty("ZAN_TZ_CHILD")) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
            environment.insert(QStringLiteral("ZAN_TZ_CHILD"), QStringLiteral("1"));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("dailyAcrossDaylightSavingChanges")});
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            return;
        }

        const QDate spring(2024, 3, 31), autumn(2024, 10, 27);
        QCOMPARE(at(spring, 12, 0).offsetFromUtc() - at(spring, 1, 0).offsetFromUtc(), 3600);

        struct Case
        {
            QTime from, to;
            QDateTime now;
            qint64 expected;
        };
        const qint64 hour = 3600000;
        const Case cases[] = {
            // The night before the clocks go forward is an hour shorter, and an hour longer before
            // they go back.
            {QTime(8, 0), QTime(18, 0), at(spring.addDays(-1), 19, 0), 12 * hour},
            {QTime(8, 0), QTime(18, 0), at(autumn.addDays(-1), 19, 0), 14 * hour},
            // 02:30 does not exist on the spring day: the window starts when the clocks show 03:00.
            {QTime(2, 30), QTime(4, 0), at(spring, 1, 0), hour},
            // An end in the skipped hour still leaves the window open before it.
            {QTime(1, 0), QTime(2, 30), at(spring, 1, 10), 60000},
            // Across midnight, from the first 02:30 of the repeated hour (00:30 UTC) to the evening.
            {QTime(22, 0), QTime(6, 0), QDateTime(autumn, QTime(0, 30), Qt::UTC), 20 * hour + hour / 2},
        };
        for (const Case& c : cases) {
            ZanDailySchedule schedule(c.from, c.to, 60000);
            const QDateTime next = schedule.nextMoment(c.now);
            QVERIFY(next.isValid());
            QCOMPARE(c.now.msecsTo(next), c.expected);
        }
    }

    void names_data()
    {
        QTest::addColumn<QSharedPointer<ZanSchedule>>("schedule");
        QTest::addColumn<QString>("expected");

        const auto periodic = QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(1000));
        const auto daily =
            QSharedPointer<ZanSchedule>(new ZanDailySchedule(QTime(8, 0), QTime(18, 0), 60000));
        const QUrl ping(QStringLiteral("//bus/ping"));
        QTest::newRow("periodic") << periodic << QStringLiteral("ZanPeriodicSchedule(1000)");
        QTest::newRow("daily") << daily << QStringLiteral("ZanDailySchedule(08:00:00-18:00:00, 60000)");
        QTest::newRow("activity") << QSharedPointer<ZanSchedule>(
                                         new ZanDbusActivity(periodic, nullptr, ping, true))
                                  << QStringLiteral("ZanDbusActivity(//bus/ping, ZanPeriodicSchedule(1000))");
        QTest::newRow("activity without schedule")
            << QSharedPointer<ZanSchedule>(new ZanDbusActivity({}, nullptr, ping, true))
            << QStringLiteral("ZanDbusActivity(//bus/ping, )");
        QTest::newRow("url with placeholders")
            << QSharedPointer<ZanSchedule>(
                   new ZanDbusActivity(periodic, nullptr, QUrl(QStringLiteral("//bus/%252")), true))
            << QStringLiteral("ZanDbusActivity(//bus/%252, ZanPeriodicSchedule(1000))");
        // The name shows in thread names and status reports: a password must not.
        QTest::newRow("url with a password")
            << QSharedPointer<ZanSchedule>(new ZanDbusActivity(
                   periodic, nullptr, QUrl(QStringLiteral("zan://user:secret@bus/ping")), true))
            << QStringLiteral("ZanDbusActivity(zan://user@bus/ping, ZanPeriodicSchedule(1000))");
    }
    void names()
    {
        QFETCH(QSharedPointer<ZanSchedule>, schedule);
        QFETCH(QString, expected);
        QCOMPARE(schedule->name(), expected);
    }
    void nullScheduleNeverRuns()
    {
        AnsweringBus bus(true);
        ZanDbusActivity activity({}, &bus, QUrl(QStringLiteral("//bus/ping")), true);
        activity.cancel();
        QVERIFY(!activity.wait());
        QCOMPARE(activity.ZanScheduledActivity::name(), QString());
    }
    void copiesShareCancels()
    {
        const auto schedule = QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(100));
        AnsweringBus bus(true);
        ZanDbusActivity first(schedule, &bus, QUrl(QStringLiteral("//bus/ping")), true);
        ZanDbusActivity copy(first);
        ZanDbusActivity assigned({}, nullptr, QUrl(), false);
        assigned = copy;
        QCOMPARE(assigned.name(), first.name());

        // One cancel, taken by whichever wait comes first; the next wait runs a period.
        first.cancel();
        QVERIFY(!assigned.wait());
        QVERIFY(copy.wait());
        QVERIFY(assigned.run());
        QCOMPARE(bus.invocations, 1);
    }
    void dbusActivityRun_data()
    {
        QTest::addColumn<bool>("hasBus");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<bool>("expected");
        QTest::newRow("repeat, bus answers true") << true << true << true << true;
        QTest::newRow("repeat, bus answers false") << true << false << true << false;
        QTest::newRow("once, bus answers true") << true << true << false << false;
        QTest::newRow("once, bus answers false") << true << false << false << false;
        QTest::newRow("no bus") << false << true << true << false;
    }
    void dbusActivityRun()
    {
        QFETCH(bool, hasBus);
        QFETCH(bool, answer);
        QFETCH(bool, repeat);
        QFETCH(bool, expected);
        AnsweringBus bus(answer);
        const QUrl url(QStringLiteral("//bus/ping"));
        ZanDbusActivity activity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(10)),
                                 hasBus ? &bus : nullptr, url, repeat);
        QCOMPARE(activity.run(), expected);
        QCOMPARE(bus.invocations, hasBus ? 1 : 0);
        if (hasBus) {
            QCOMPARE(bus.lastUrl, url);
            QVERIFY(!bus.lastHadRequestOrReply);
        }
    }
};

QTEST_GUILESS_MAIN(tst_ZanSchedules)
#include "tst_zanschedules.moc"
