// SPDX-License-Identifier: MIT
// The two ways the default scheduler runs activities, a thread for each or shared timers
// ("workers" of "scheduler"), give the same results: one table of schedules and their edge
// cases, each row run in both.
#include "support/messagecapture.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanStatus.h>
#include <zanbase/ZanThreadPool.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

const std::pair<const char*, int> Modes[] = {{"thread each", 0}, {"shared timers", 2}};

// What an activity did, kept apart from it so that the test sees it after the activity is gone.
struct Record
{
    QMutex mutex;
    QList<qint64> starts; // ms on `clock` at the start of each run
    QElapsedTimer clock;
    QAtomicInt inRun;
    QAtomicInt overlapped; // a run began while another was under way
    QSemaphore ran;        // one per run begun
    QSemaphore gone;       // the activity was destroyed
    QSemaphore proceed;    // lets a held run end
    int goneMs = 0;        // how long the activity's destruction takes

    Record() { clock.start(); }
    int runs()
    {
        QMutexLocker locker(&mutex);
        return starts.size();
    }
    // The shortest time from the start of one run to the start of the next.
    qint64 shortestGap()
    {
        QMutexLocker locker(&mutex);
        qint64 shortest = -1;
        for (int i = 1; i < starts.size(); ++i) {
            const qint64 gap = starts.at(i) - starts.at(i - 1);
            shortest = shortest < 0 ? gap : qMin(shortest, gap);
        }
        return shortest;
    }
};

// How an activity's runs go: each takes `runMs`, the one numbered `lastRun` answers false, the
// one numbered `throwAt` throws, and with `hold` each run waits until the test lets it end.
struct Script
{
    int runMs = 0;
    int lastRun = 0;
    int throwAt = 0;
    bool hold = false;
};

class Probe : public ZanScheduledActivity
{
public:
    Probe(QSharedPointer<ZanSchedule> schedule, QSharedPointer<Record> record, Script script)
        : ZanScheduledActivity(std::move(schedule))
        , record(std::move(record))
        , script(script)
    {}
    ~Probe() override
    {
        QThread::msleep(ulong(record->goneMs));
        record->gone.release();
    }
    QString name() const override { return QStringLiteral("probe"); }
    bool run() override
    {
        if (record->inRun.fetchAndAddOrdered(1) > 0)
            record->overlapped.storeRelease(1);
        int run = 0;
        {
            QMutexLocker locker(&record->mutex);
            record->starts.append(record->clock.elapsed());
            run = record->starts.size();
        }
        record->ran.release();
        if (script.hold)
            record->proceed.acquire();
        if (script.runMs > 0)
            QThread::msleep(ulong(script.runMs));
        record->inRun.fetchAndAddOrdered(-1);
        if (run == script.throwAt)
            throw std::runtime_error("probe broke");
        return run != script.lastRun;
    }

private:
    const QSharedPointer<Record> record;
    const Script script;
};

// A schedule of the user's own: fires every 10 ms from a wait of its own, so it keeps a thread.
class OwnSchedule : public ZanPeriodicSchedule
{
public:
    OwnSchedule()
        : ZanPeriodicSchedule(10)
    {}
    bool wait() override { return ZanPeriodicSchedule::wait(); }
};

// The scheduler wired with a pool set, in the mode given; Qt's messages captured.
struct Fixture
{
    explicit Fixture(int workers)
        : wiring(configuration(workers), {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName,
                                          ZanDefaultDbus::TypeName, ZanDefaultScheduler::TypeName})
    {}
    static QJsonObject configuration(int workers)
    {
        if (!workers)
            return {};
        return {{QStringLiteral("scheduler"), QJsonObject{{QStringLiteral("workers"), workers}}}};
    }

    // Schedules a Probe on `schedule`, keeping only its record.
    bool schedule(QSharedPointer<ZanSchedule> schedule, const QSharedPointer<Record>& record,
                  Script script = {})
    {
        return ZanScheduler::schedule(wiring.client.scheduler, QSharedPointer<ZanScheduledActivity>(new Probe(
                                                                   std::move(schedule), record, script)));
    }
    // The threads of the scheduler pool, which the shared timers leave empty.
    int threads() const
    {
        return ZanThreadPoolSet::find(wiring.client.poolSet, QStringLiteral("Pool-ZanSchedulerThread"))
            ->printd()
            .size();
    }
    QJsonArray listed()
    {
        QJsonObject reply;
        ZanDbus::invoke(wiring.client.dbus, QUrl(QStringLiteral("//ZanScheduler/printd")), nullptr, &reply);
        return reply.value(QStringLiteral("ZanScheduler"))
            .toObject()
            .value(QStringLiteral("Pool-ZanSchedulerThread"))
            .toArray();
    }

    // The scheduler's own account of its activities, as the introspection reads it.
    QJsonArray activities()
    {
        const auto delegate = dynamic_cast<ZanDelegate*>(wiring.client.scheduler);
        const QSharedPointer<ZanStatus> status = delegate ? delegate->target<ZanStatus>() : nullptr;
        return status ? status->status().value(QStringLiteral("activities")).toArray() : QJsonArray();
    }

    MessageCapture capture;
    Wiring wiring;
};

// A daily schedule whose window starts `fromMin` minutes from now and ends `toMin` minutes from
// now (negative: in the past), on times of the day, so `to` before `from` crosses midnight.
QSharedPointer<ZanSchedule> window(int fromMin, int toMin, int period)
{
    const QTime now = QTime::currentTime();
    return QSharedPointer<ZanSchedule>(
        new ZanDailySchedule(now.addSecs(60 * fromMin), now.addSecs(60 * toMin), period));
}

QSharedPointer<ZanSchedule> every(int period)
{
    return QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period));
}

enum Cancel
{
    Never,
    InWait,
    InRun,
};

} // namespace

Q_DECLARE_METATYPE(QSharedPointer<ZanSchedule>)
Q_DECLARE_METATYPE(Cancel)

class tst_ZanSchedulerModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameResultsInBothModes_data();
    void sameResultsInBothModes();
    void longRunDelaysOnlyItsActivity_data() { addModes(); }
    void longRunDelaysOnlyItsActivity();
    void userScheduleBesideShared_data() { addModes(); }
    void userScheduleBesideShared();
    void manyPeriodsKeepTheirOwn_data() { addModes(); }
    void manyPeriodsKeepTheirOwn();
    void runsComeInTheOrderOfTheirMoments_data() { addModes(); }
    void runsComeInTheOrderOfTheirMoments();
    void manyCancelled_data() { addModes(); }
    void manyCancelled();
    void stopEndsEveryActivity_data() { addModes(); }
    void stopEndsEveryActivity();
    void workersKey_data();
    void workersKey();

private:
    static void addModes()
    {
        QTest::addColumn<int>("workers");
        for (const auto& mode : Modes)
            QTest::newRow(mode.first) << mode.second;
    }
};

void tst_ZanSchedulerModes::sameResultsInBothModes_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<QSharedPointer<ZanSchedule>>("schedule");
    QTest::addColumn<int>("runMs");
    QTest::addColumn<int>("lastRun");
    QTest::addColumn<int>("throwAt");
    QTest::addColumn<Cancel>("cancel");
    QTest::addColumn<int>("runs");     // the runs made; -1: none is expected before the cancel
    QTest::addColumn<int>("leastGap"); // ms between the starts of two runs, at least
    // Near midnight "minutes from now" fall on the other day: the window rows would not hold.
    const bool nearMidnight = QTime::currentTime() > QTime(23, 50) || QTime::currentTime() < QTime(0, 10);
    for (const auto& mode : Modes) {
        const int w = mode.second;
        const auto row = [&mode](const char* name) -> QTestData& {
            return QTest::addRow("%s, %s", mode.first, name);
        };
        row("repeat answered false") << w << every(20) << 0 << 1 << 0 << Never << 1 << -1;
        row("three runs, a period apart") << w << every(30) << 0 << 3 << 0 << Never << 3 << 30;
        row("run longer than its period") << w << every(10) << 60 << 3 << 0 << Never << 3 << 70;
        row("throwing activity") << w << every(10) << 0 << 0 << 2 << Never << 2 << -1;
        row("period of 0") << w << every(0) << 0 << 0 << 0 << Never << 0 << -1;
        row("negative period") << w << every(-5) << 0 << 0 << 0 << Never << 0 << -1;
        row("cancel during a wait") << w << every(600000) << 0 << 0 << 0 << InWait << -1 << -1;
        row("cancel during a run") << w << every(10) << 0 << 0 << 0 << InRun << 1 << -1;
        row("daily, no valid window")
            << w << QSharedPointer<ZanSchedule>(new ZanDailySchedule(QTime(), QTime(6, 0), 10)) << 0 << 0 << 0
            << Never << 0 << -1;
        if (nearMidnight)
            continue;
        row("daily, inside a window crossing midnight")
            << w << window(-1, -2, 30) << 0 << 3 << 0 << Never << 3 << 30;
        row("daily, inside a window of the day") << w << window(-1, 5, 30) << 0 << 3 << 0 << Never << 3 << 30;
        row("daily, before the window crossing midnight")
            << w << window(2, 1, 10) << 0 << 0 << 0 << InWait << -1 << -1;
        row("daily, less than a period left")
            << w << window(-5, 1, 120000) << 0 << 0 << 0 << InWait << -1 << -1;
        row("daily, window a single instant") << w << window(-1, -1, 10) << 0 << 0 << 0 << InWait << -1 << -1;
    }
}

// Each activity runs by its schedule, never twice at once, ends when its run says so, throws,
// or is cancelled, and is let go of by the scheduler then.
void tst_ZanSchedulerModes::sameResultsInBothModes()
{
    QFETCH(int, workers);
    QFETCH(QSharedPointer<ZanSchedule>, schedule);
    QFETCH(int, runMs);
    QFETCH(int, lastRun);
    QFETCH(int, throwAt);
    QFETCH(Cancel, cancel);
    QFETCH(int, runs);
    QFETCH(int, leastGap);
    Fixture fixture(workers);
    const auto record = QSharedPointer<Record>::create();
    Script script;
    script.runMs = runMs;
    script.lastRun = lastRun;
    script.throwAt = throwAt;
    script.hold = cancel == InRun;
    ZanScheduler::schedule(fixture.wiring.client.scheduler,
                           QSharedPointer<ZanScheduledActivity>(new Probe(schedule, record, script)));
    if (cancel == InWait) {
        // Long enough for a wrongly made run to show.
        QVERIFY(!record->ran.tryAcquire(1, 100));
        schedule->cancel();
    }
    if (cancel == InRun) {
        QVERIFY(record->ran.tryAcquire(1, TestTimeout));
        schedule->cancel();
        record->proceed.release();
    }
    QVERIFY(record->gone.tryAcquire(1, TestTimeout));
    QCOMPARE(record->runs(), qMax(runs, 0));
    QCOMPARE(record->overlapped.loadAcquire(), 0);
    if (leastGap > 0)
        QVERIFY2(record->shortestGap() >= leastGap - 1, qPrintable(QString::number(record->shortestGap())));
    const QStringList thrown = fixture.capture.texts().filter(QStringLiteral("scheduled activity probe"));
    QCOMPARE(thrown.size(), throwAt ? 1 : 0);
    if (throwAt)
        QVERIFY2(thrown.at(0).contains(QStringLiteral("probe threw: probe broke; it is not run again")),
                 qPrintable(thrown.at(0)));
    // The other activities go on: the scheduler still runs one after an activity has ended.
    const auto next = QSharedPointer<Record>::create();
    QVERIFY(fixture.schedule(every(10), next, Script{0, 2, 0, false}));
    QVERIFY(next->gone.tryAcquire(1, TestTimeout));
    QCOMPARE(next->runs(), 2);
}

// A run that takes longer than its period delays its own activity's next run, not the others'.
void tst_ZanSchedulerModes::longRunDelaysOnlyItsActivity()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    const auto slow = QSharedPointer<Record>::create();
    const auto quick = QSharedPointer<Record>::create();
    QVERIFY(fixture.schedule(every(10), slow, Script{0, 1, 0, true}));
    QVERIFY(slow->ran.tryAcquire(1, TestTimeout));
    // The slow run is held until the quick activity has run three times beside it.
    QVERIFY(fixture.schedule(every(10), quick, Script{0, 3, 0, false}));
    QVERIFY(quick->gone.tryAcquire(1, TestTimeout));
    QCOMPARE(slow->inRun.loadAcquire(), 1);
    slow->proceed.release();
    QVERIFY(slow->gone.tryAcquire(1, TestTimeout));
    QCOMPARE(quick->runs(), 3);
}

// An activity on a schedule of the user's own keeps a thread; shared ones beside it do not,
// and "/printd" lists all of them with their names under the pool's name.
void tst_ZanSchedulerModes::userScheduleBesideShared()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    const auto own = QSharedPointer<Record>::create();
    const auto shared = QSharedPointer<Record>::create();
    const QSharedPointer<ZanSchedule> ownSchedule(new OwnSchedule);
    const QSharedPointer<ZanSchedule> sharedSchedule = every(10);
    QVERIFY(fixture.schedule(ownSchedule, own));
    QVERIFY(fixture.schedule(sharedSchedule, shared));
    QVERIFY(own->ran.tryAcquire(2, TestTimeout));
    QVERIFY(shared->ran.tryAcquire(2, TestTimeout));
    QCOMPARE(fixture.threads(), workers ? 1 : 2);
    const QJsonArray listed = fixture.listed();
    QCOMPARE(listed.size(), 2);
    for (const QJsonValue& item : listed) {
        QCOMPARE(item.toObject().value(QStringLiteral("Name")).toString(),
                 QStringLiteral("ZanSchedulerThread-probe"));
        QVERIFY(!item.toObject().value(QStringLiteral("Thread")).toString().isEmpty());
    }
    // The status lists both too, each waiting or running since a moment.
    const QJsonArray activities = fixture.activities();
    QCOMPARE(activities.size(), 2);
    for (const QJsonValue& item : activities) {
        const QJsonObject activity = item.toObject();
        QCOMPARE(activity.value(QStringLiteral("name")).toString(), QStringLiteral("probe"));
        QVERIFY2(QStringList({QStringLiteral("waiting"), QStringLiteral("running")})
                     .contains(activity.value(QStringLiteral("state")).toString()),
                 qPrintable(activity.value(QStringLiteral("state")).toString()));
        QVERIFY(activity.value(QStringLiteral("since")).isString());
        QVERIFY(activity.value(QStringLiteral("runs")).toDouble() >= 2);
        QCOMPARE(activity.value(QStringLiteral("failures")).toDouble(), 0.0);
    }
    ownSchedule->cancel();
    sharedSchedule->cancel();
    QVERIFY(own->gone.tryAcquire(1, TestTimeout));
    QVERIFY(shared->gone.tryAcquire(1, TestTimeout));
    // (An activity's own thread leaves the pool just after letting go of it.)
    QTRY_COMPARE_WITH_TIMEOUT(fixture.listed().size(), 0, TestTimeout);
}

// Many activities of many periods, scheduled in no order: each runs by its own period, never
// early, never twice at once, and as often as it says.
void tst_ZanSchedulerModes::manyPeriodsKeepTheirOwn()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    constexpr int Count = 60;
    QList<QSharedPointer<Record>> records;
    for (int i = 0; i < Count; ++i) {
        records.append(QSharedPointer<Record>::create());
        // Periods of 3 to 40 ms, mixed, so later ones are often due before earlier ones.
        QVERIFY(fixture.schedule(every(3 + (i * 17) % 38), records.last(), Script{0, 4, 0, false}));
    }
    for (int i = 0; i < Count; ++i) {
        const QSharedPointer<Record>& record = records.at(i);
        QVERIFY(record->gone.tryAcquire(1, TestTimeout));
        QCOMPARE(record->runs(), 4);
        QCOMPARE(record->overlapped.loadAcquire(), 0);
        const int period = 3 + (i * 17) % 38;
        QVERIFY2(record->shortestGap() >= period - 1,
                 qPrintable(QStringLiteral("%1 < %2").arg(record->shortestGap()).arg(period)));
    }
}

// Moments 25 ms apart, scheduled out of order: the runs come in the order of their moments, so
// no moment waits behind a later one.
void tst_ZanSchedulerModes::runsComeInTheOrderOfTheirMoments()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    constexpr int Count = 16;
    QList<QSharedPointer<Record>> records;
    for (int i = 0; i < Count; ++i) {
        records.append(QSharedPointer<Record>::create());
        records.last()->clock = records.first()->clock; // one clock for all
        // 25 ms steps, taken in a mixed order (7 and 16 have no common factor).
        QVERIFY(fixture.schedule(every(25 * (1 + (i * 7) % Count)), records.last(), Script{0, 1, 0, false}));
    }
    QList<QPair<qint64, int>> runs; // (start, step)
    for (int i = 0; i < Count; ++i) {
        QVERIFY(records.at(i)->gone.tryAcquire(1, TestTimeout));
        QCOMPARE(records.at(i)->runs(), 1);
        runs.append(qMakePair(records.at(i)->starts.first(), (i * 7) % Count));
    }
    std::sort(runs.begin(), runs.end());
    for (int i = 0; i < Count; ++i)
        QCOMPARE(runs.at(i).second, i);
}

// Regression: an idle worker keeping the time while another let go of ended activities went
// round without ever waiting, holding the lock the other needed (a hang). Many activities end
// while others are being let go of, and every one of them is.
void tst_ZanSchedulerModes::manyCancelled()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    constexpr int Count = 200;
    const auto records = QSharedPointer<Record>::create();
    records->goneMs = 1; // letting go of them takes a while, so more end meanwhile
    QList<QSharedPointer<ZanSchedule>> schedules;
    for (int i = 0; i < Count; ++i) {
        schedules.append(every(2));
        QVERIFY(fixture.schedule(schedules.last(), records));
    }
    QVERIFY(records->ran.tryAcquire(Count, TestTimeout));
    for (const auto& schedule : qAsConst(schedules))
        schedule->cancel();
    QVERIFY(records->gone.tryAcquire(Count, TestTimeout));
}

// The host's stop ends every activity before it returns, waiting ones without a run.
void tst_ZanSchedulerModes::stopEndsEveryActivity()
{
    QFETCH(int, workers);
    Fixture fixture(workers);
    constexpr int Count = 50;
    const auto records = QSharedPointer<Record>::create();
    for (int i = 0; i < Count; ++i)
        QVERIFY(fixture.schedule(every(600000), records));
    fixture.wiring.emitter->shutdown();
    QVERIFY(records->gone.tryAcquire(Count, 0)); // before the stop returned
    QCOMPARE(records->runs(), 0);
}

void tst_ZanSchedulerModes::workersKey_data()
{
    QTest::addColumn<QJsonValue>("workers");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("warned");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false << false;
    QTest::newRow("null") << QJsonValue() << false << true;
    QTest::newRow("3") << QJsonValue(3) << true << false;
    QTest::newRow("1024") << QJsonValue(1024) << true << false;
    QTest::newRow("0") << QJsonValue(0) << false << true;
    QTest::newRow("-2") << QJsonValue(-2) << false << true;
    QTest::newRow("1.5") << QJsonValue(1.5) << false << true;
    QTest::newRow("1025") << QJsonValue(1025) << false << true;
    QTest::newRow("text") << QJsonValue(QStringLiteral("2")) << false << true;
}

// "workers" turns the shared timers on only with a whole number in range; anything else keeps
// a thread for each activity and says so in one line.
void tst_ZanSchedulerModes::workersKey()
{
    QFETCH(QJsonValue, workers);
    QFETCH(bool, shared);
    QFETCH(bool, warned);
    MessageCapture capture;
    QJsonObject section;
    if (!workers.isUndefined())
        section.insert(QStringLiteral("workers"), workers);
    Wiring wiring(
        QJsonObject{{QStringLiteral("scheduler"), section}},
        {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName, ZanDefaultScheduler::TypeName});
    const QSharedPointer<ZanSchedule> schedule = every(600000);
    const auto record = QSharedPointer<Record>::create();
    QVERIFY(ZanScheduler::schedule(wiring.client.scheduler,
                                   QSharedPointer<ZanScheduledActivity>(new Probe(schedule, record, {}))));
    QCOMPARE(ZanThreadPoolSet::find(wiring.client.poolSet, QStringLiteral("Pool-ZanSchedulerThread"))
                 ->printd()
                 .size(),
             shared ? 0 : 1);
    QCOMPARE(capture.texts().filter(QStringLiteral("\"workers\" is a whole number from 1 to 1024")).size(),
             warned ? 1 : 0);
    schedule->cancel();
    QVERIFY(record->gone.tryAcquire(1, TestTimeout));
}

QTEST_GUILESS_MAIN(tst_ZanSchedulerModes)
#include "tst_zanschedulermodes.moc"
