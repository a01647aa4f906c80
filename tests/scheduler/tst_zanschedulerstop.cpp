// SPDX-License-Identifier: MIT
// A console application wired as the README's Quick start wires one (configuration, logger,
// thread pool set, bus, scheduler) with bus activities scheduled, stopped by the one call
// emitter->shutdown(): it must neither crash nor leave a thread calling services that are gone.
#include "support/messagecapture.h"
#include "support/threadlimit.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanThreadPool.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <utility>

namespace {

// Answers every directed call with true and ignores broadcasts. When `holdNext` is set, the
// next call lasts 300 ms of work (it reports when it starts and when it is over).
class Ticker : public ZanDbusSubscriber
{
public:
    bool invoked(const QUrl& url, QJsonObject*, QJsonObject*) override
    {
        if (url.host().isEmpty())
            return false;
        calls.ref();
        called.release();
        if (holdNext.testAndSetRelaxed(1, 0)) {
            entered.release();
            QSemaphore work;
            work.tryAcquire(1, 300);
            heldRunOver.storeRelease(1);
        }
        return true;
    }

    QAtomicInt calls;
    QSemaphore called;
    QAtomicInt holdNext;
    QSemaphore entered;
    QAtomicInt heldRunOver;
};

// Where an activity blocks until the test lets it go: at the stop it cannot end.
struct Gate
{
    QSemaphore entered;
    QSemaphore release;
    QPointer<QThread> thread;

    void block()
    {
        thread = QThread::currentThread();
        entered.release();
        release.acquire();
    }
};

class BlockingSubscriber : public ZanDbusSubscriber
{
public:
    explicit BlockingSubscriber(Gate* gate)
        : gate(gate)
    {}
    bool invoked(const QUrl& url, QJsonObject*, QJsonObject*) override
    {
        if (url.host().isEmpty())
            return false;
        gate->block();
        return true;
    }
    Gate* const gate;
};

// The console application: services made in dependency order, a client given the bus and the
// scheduler, a Ticker subscribed at //app, Qt's messages captured for as long as it lives.
struct ConsoleApplication
{
    explicit ConsoleApplication(const QJsonObject& configuration)
        : wiring(configuration, {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName,
                                 ZanDefaultDbus::TypeName, ZanDefaultScheduler::TypeName})
    {
        subscribe("//app", ticker);
    }

    // Schedules a repeating bus activity and returns a weak pointer to it: only the
    // scheduler's thread holds it, so it goes when that thread's run ends.
    QWeakPointer<ZanScheduledActivity> schedule(const char* address, int period)
    {
        QSharedPointer<ZanScheduledActivity> activity(
            new ZanDbusActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period)),
                                wiring.client.dbus, QUrl(QString::fromLatin1(address)), true));
        return ZanScheduler::schedule(wiring.client.scheduler, activity)
                   ? activity.toWeakRef()
                   : QWeakPointer<ZanScheduledActivity>();
    }

    bool subscribe(const char* address, const QSharedPointer<ZanDbusSubscriber>& subscriber)
    {
        return ZanDbus::bind(wiring.client.dbus, QUrl(QString::fromLatin1(address)), subscriber.toWeakRef());
    }

    // Subscribes a BlockingSubscriber on `gate` at //blocked.
    bool subscribeBlocked(Gate* gate)
    {
        blocking = QSharedPointer<BlockingSubscriber>::create(gate);
        return subscribe("//blocked", blocking);
    }

    QStringList capturedContaining(const QString& text) const { return capture.texts().filter(text); }

    // The scheduler object behind the client's delegate.
    QPointer<QObject> scheduler() const
    {
        return dynamic_cast<ZanDelegate*>(wiring.client.scheduler)->target<QObject>().data();
    }

    MessageCapture capture;
    Wiring wiring; // shut down when the application goes (a second call finds nothing left to release)
    const QSharedPointer<Ticker> ticker = QSharedPointer<Ticker>::create();
    QSharedPointer<BlockingSubscriber> blocking;
};

// Warnings logged, and a stop grace of 200 ms.
QJsonObject shortGrace()
{
    return {{QStringLiteral("logger"), QJsonObject{{QStringLiteral("warning"), 1}}},
            {QStringLiteral("scheduler"), QJsonObject{{QStringLiteral("stop-grace"), 200}}}};
}

// The scheduler's two ways to run activities: a thread for each, or shared timers with two
// workers ("workers" of "scheduler"). Every case runs in both.
const std::pair<const char*, int> Modes[] = {{"thread each", 0}, {"shared timers", 2}};

QJsonObject inMode(QJsonObject configuration, int workers)
{
    if (workers) {
        QJsonObject section = configuration.value(QStringLiteral("scheduler")).toObject();
        section.insert(QStringLiteral("workers"), workers);
        configuration.insert(QStringLiteral("scheduler"), section);
    }
    return configuration;
}

void addModes()
{
    QTest::addColumn<int>("workers");
    for (const auto& mode : Modes)
        QTest::newRow(mode.first) << mode.second;
}

// An activity whose wait ignores cancels (it has no schedule to cancel).
class BlockedInWait : public ZanScheduledActivity
{
public:
    explicit BlockedInWait(Gate* gate)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>())
        , gate(gate)
    {}
    QString name() const override { return QStringLiteral("BlockedInWait"); }
    bool wait() override
    {
        gate->block();
        return false;
    }
    bool run() override { return true; }
    Gate* const gate;
};

// Retires the scheduler over the bus when it is cancelled, that is when the host stops.
class RetiringAtStop : public ZanScheduledActivity
{
public:
    explicit RetiringAtStop(ZanDbus* dbus)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(600000)))
        , dbus(dbus)
    {}
    QString name() const override { return QStringLiteral("RetiringAtStop"); }
    void cancel() override
    {
        answered = ZanDbus::invoke(dbus, QUrl(QStringLiteral("//ZanScheduler/shutdown")), nullptr, nullptr);
        asked = true;
        ZanScheduledActivity::cancel();
    }
    bool run() override { return true; }
    ZanDbus* const dbus;
    bool asked = false;
    bool answered = true;
};

} // namespace

class tst_ZanSchedulerStop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneCallStopsTheApplication_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<bool>("swapScheduler");
        QTest::addColumn<bool>("busyAtStop");
        for (const auto& mode : Modes) {
            QTest::addRow("%s, activity ticking every 100 ms", mode.first) << mode.second << false << false;
            QTest::addRow("%s, a run in progress at the stop", mode.first) << mode.second << false << true;
            QTest::addRow("%s, scheduler replaced by a newer one", mode.first)
                << mode.second << true << false;
        }
    }
    void oneCallStopsTheApplication()
    {
        QFETCH(int, workers);
        QFETCH(bool, swapScheduler);
        QFETCH(bool, busyAtStop);
        ConsoleApplication app{inMode(QJsonObject(), workers)};
        const QSharedPointer<Ticker>& ticker = app.ticker;
        const QWeakPointer<ZanScheduledActivity> activity = app.schedule("//app/tick", 100);
        QVERIFY(activity);
        QVERIFY(ticker->called.tryAcquire(2, TestTimeout));
        if (swapScheduler) {
            // The replaced scheduler is released; its activity goes on under the newer one.
            QVERIFY(ZanEmitter::zanemit(app.wiring.emitter.data(), ZanDefaultScheduler::TypeName));
            ticker->called.acquire(ticker->called.available());
            QVERIFY(ticker->called.tryAcquire(2, TestTimeout));
        }
        if (busyAtStop) {
            ticker->holdNext.storeRelaxed(1);
            QVERIFY(ticker->entered.tryAcquire(1, TestTimeout));
        }

        app.wiring.emitter->shutdown();

        // The activity's thread has ended, and let go of it, before the call returned.
        QVERIFY(activity.isNull());
        if (busyAtStop)
            QCOMPARE(ticker->heldRunOver.loadAcquire(), 1); // finished, not cut short
        QVERIFY(app.capturedContaining(QStringLiteral("gave up")).isEmpty());
    }
    void blockedActivityIsGivenUp_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<bool>("inWait");
        QTest::addColumn<QString>("name");
        for (const auto& mode : Modes) {
            QTest::addRow("%s, blocked in its run", mode.first)
                << mode.second << false
                << QStringLiteral("ZanDbusActivity(//blocked/run, ZanPeriodicSchedule(50))");
            QTest::addRow("%s, blocked in a wait that ignores cancels", mode.first)
                << mode.second << true << QStringLiteral("BlockedInWait");
        }
    }
    // The stop waits the configured grace period for an activity that does not end, names it and
    // goes on; a well-behaved activity beside it is stopped as usual.
    void blockedActivityIsGivenUp()
    {
        QFETCH(int, workers);
        QFETCH(bool, inWait);
        QFETCH(QString, name);
        ConsoleApplication app(inMode(shortGrace(), workers));
        Gate gate;
        QVERIFY(app.subscribeBlocked(&gate));
        const QWeakPointer<ZanScheduledActivity> ticking = app.schedule("//app/tick", 50);
        QVERIFY(ticking);
        if (inWait)
            QVERIFY(ZanScheduler::schedule(app.wiring.client.scheduler,
                                           QSharedPointer<ZanScheduledActivity>(new BlockedInWait(&gate))));
        else
            QVERIFY(app.schedule("//blocked/run", 50));
        QVERIFY(gate.entered.tryAcquire(1, TestTimeout));
        QVERIFY(app.ticker->called.tryAcquire(1, TestTimeout));

        QElapsedTimer timer;
        timer.start();
        app.wiring.emitter->shutdown();
        const qint64 elapsed = timer.elapsed();

        // The configured grace, not the default of 5000 ms, and no hang.
        QVERIFY2(elapsed >= 100 && elapsed < 4500, qPrintable(QString::number(elapsed)));
        QVERIFY(ticking.isNull());
        const QStringList lines = app.capturedContaining(QStringLiteral("gave up"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).contains(
                     QStringLiteral("stop gave up after 200 ms on the activity %1, still running").arg(name)),
                 qPrintable(lines.at(0)));

        // Let go later, the abandoned thread ends and deletes itself.
        QVERIFY(gate.thread);
        gate.release.release();
        QTRY_VERIFY_WITH_TIMEOUT(gate.thread.isNull(), TestTimeout);
    }
    // Regression: an activity whose thread the system would not create (a process limit
    // reached) was refused, but its thread stayed in the pool, held the activity and made the
    // stop wait its whole grace for it and give it up.
    void activityWhoseThreadCannotStartIsRefused()
    {
        ConsoleApplication app{QJsonObject()};
        QSharedPointer<ZanScheduledActivity> activity(
            new ZanDbusActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(50)),
                                app.wiring.client.dbus, QUrl(QStringLiteral("//app/tick")), true));
        const QWeakPointer<ZanScheduledActivity> refused = activity;
        bool scheduled = true;
        {
            NoThreadStarts limit;
            QVERIFY(limit.isActive());
            scheduled = ZanScheduler::schedule(app.wiring.client.scheduler, activity);
        }
        QVERIFY(!scheduled);
        activity.reset();
        QVERIFY(refused.isNull()); // nothing of the scheduler holds it
        QCOMPARE(app.capturedContaining(QStringLiteral("could not be started")).size(), 1);
        // The scheduler goes on scheduling, and its stop has nothing to give up.
        const QWeakPointer<ZanScheduledActivity> ticking = app.schedule("//app/tick", 50);
        QVERIFY(ticking);
        QVERIFY(app.ticker->called.tryAcquire(1, TestTimeout));
        app.wiring.emitter->shutdown();
        QVERIFY(ticking.isNull());
        QVERIFY(app.capturedContaining(QStringLiteral("gave up")).isEmpty());
    }
    void retiredOverTheBus_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("activity");
        QTest::addColumn<bool>("answer");
        for (const auto& mode : Modes) {
            for (const char* request : {"//ZanScheduler/shutdown", "/shutdown"}) {
                const QString url = QString::fromLatin1(request);
                const int workers = mode.second;
                QTest::addRow("%s, %s, no activity", mode.first, request)
                    << workers << url << QString() << true;
                QTest::addRow("%s, %s, an activity waiting", mode.first, request)
                    << workers << url << QStringLiteral("waiting") << false;
                QTest::addRow("%s, %s, an activity running", mode.first, request)
                    << workers << url << QStringLiteral("running") << false;
            }
        }
    }
    // "/shutdown", directed or broadcast, retires the scheduler and waits at most 100 ms for its
    // pool: it cancels nothing. The activities it leaves are stopped when the host stops, within
    // the grace, before the services they call are released; a run that does not end is named.
    void retiredOverTheBus()
    {
        QFETCH(int, workers);
        QFETCH(QString, request);
        QFETCH(QString, activity);
        QFETCH(bool, answer);
        ConsoleApplication app(inMode(shortGrace(), workers));
        Gate gate;
        QVERIFY(app.subscribeBlocked(&gate));
        QWeakPointer<ZanScheduledActivity> scheduled;
        if (activity == QLatin1String("waiting"))
            scheduled = app.schedule("//app/tick", 600000);
        if (activity == QLatin1String("running")) {
            scheduled = app.schedule("//blocked/run", 50);
            QVERIFY(gate.entered.tryAcquire(1, TestTimeout));
        }
        QCOMPARE(bool(scheduled), !activity.isEmpty());
        const QPointer<QObject> scheduler = app.scheduler();
        QVERIFY(scheduler);

        QCOMPARE(ZanDbus::invoke(app.wiring.client.dbus, QUrl(request), nullptr, nullptr), answer);
        QVERIFY(scheduler.isNull());
        QVERIFY(!ZanScheduler::schedule(app.wiring.client.scheduler,
                                        QSharedPointer<ZanScheduledActivity>(new BlockedInWait(nullptr))));
        QVERIFY(!ZanDbus::invoke(app.wiring.client.dbus, QUrl(QStringLiteral("//ZanScheduler/printd")),
                                 nullptr, nullptr));
        // Not cancelled: the activity is still held (by a thread of its own, or the shared timers).
        QCOMPARE(bool(scheduled), !activity.isEmpty());
        QCOMPARE(ZanThreadPoolSet::find(app.wiring.client.poolSet, QStringLiteral("Pool-ZanSchedulerThread"))
                     ->printd()
                     .size(),
                 activity.isEmpty() || workers ? 0 : 1);

        QElapsedTimer timer;
        timer.start();
        app.wiring.emitter->shutdown();
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(elapsed < 4500, qPrintable(QString::number(elapsed)));
        const QStringList lines = app.capturedContaining(QStringLiteral("gave up"));
        if (activity == QLatin1String("running")) {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.at(0).contains(
                         QStringLiteral("stop gave up after 200 ms on the activity "
                                        "ZanDbusActivity(//blocked/run, ZanPeriodicSchedule(50))")),
                     qPrintable(lines.at(0)));
            gate.release.release();
            QTRY_VERIFY_WITH_TIMEOUT(gate.thread.isNull(), TestTimeout);
        } else {
            QVERIFY(lines.isEmpty());
        }
        QVERIFY(scheduled.isNull());
    }
    // Regression: a "/shutdown" that came while the host stopped was bound after the emitter had
    // let go of its services, and what it left to stop the activities later read the released
    // thread pool set (found by the address sanitizer).
    void retiredWhileTheHostStops_data() { addModes(); }
    void retiredWhileTheHostStops()
    {
        QFETCH(int, workers);
        ConsoleApplication app{inMode(QJsonObject(), workers)};
        const auto activity = QSharedPointer<RetiringAtStop>::create(app.wiring.client.dbus);
        QVERIFY(ZanScheduler::schedule(app.wiring.client.scheduler, activity));
        app.wiring.emitter->shutdown();
        QVERIFY(activity->asked);
        QVERIFY(!activity->answered); // it was still held (its own thread in the pool)
        app.wiring.emitter->shutdown();
        QVERIFY(app.capturedContaining(QStringLiteral("gave up")).isEmpty());
    }
    // An activity that retires the scheduler gets false (its own thread keeps the pool from
    // becoming empty) and so ends; the other activity goes on until the host stops.
    void retiredFromItsOwnActivity_data() { addModes(); }
    void retiredFromItsOwnActivity()
    {
        QFETCH(int, workers);
        ConsoleApplication app{inMode(QJsonObject(), workers)};
        const QWeakPointer<ZanScheduledActivity> ticking = app.schedule("//app/tick", 50);
        QVERIFY(ticking);
        QVERIFY(app.ticker->called.tryAcquire(1, TestTimeout));
        const QWeakPointer<ZanScheduledActivity> retiring = app.schedule("//ZanScheduler/shutdown", 50);
        QVERIFY(retiring);

        QTRY_VERIFY_WITH_TIMEOUT(retiring.isNull(), TestTimeout);
        QVERIFY(!ZanScheduler::schedule(app.wiring.client.scheduler,
                                        QSharedPointer<ZanScheduledActivity>(new BlockedInWait(nullptr))));
        app.ticker->called.acquire(app.ticker->called.available());
        QVERIFY(app.ticker->called.tryAcquire(2, TestTimeout));
        QVERIFY(ticking);
        app.wiring.emitter->shutdown();
        QVERIFY(ticking.isNull());
        QVERIFY(app.capturedContaining(QStringLiteral("gave up")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_ZanSchedulerStop)
#include "tst_zanschedulerstop.moc"
