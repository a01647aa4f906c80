// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanConfigDelegate.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanThreadPool.h>
#include <zanbase/ZanThreadPoolSetDelegate.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString PoolName = QStringLiteral("Pool-ZanSchedulerThread");

QUrl url(const char* text)
{
    return QUrl(QString::fromLatin1(text));
}

// Counts its calls; answers true until the call numbered `stopAt`, which it answers false.
class CountingSubscriber : public ZanDbusSubscriber
{
public:
    explicit CountingSubscriber(int stopAt)
        : stopAt(stopAt)
    {}

    bool invoked(const QUrl&, QJsonObject*, QJsonObject*) override
    {
        const int call = ++calls;
        called.release();
        return call < stopAt;
    }

    const int stopAt;
    QAtomicInt calls;
    QSemaphore called;
};

// Fires at once on its first wait and then every ten minutes, so the wait after the first run
// outlasts any test: only a cancel ends it, however late the cancel comes.
class FirstAtOnceSchedule : public ZanPeriodicSchedule
{
public:
    FirstAtOnceSchedule()
        : ZanPeriodicSchedule(600000)
    {}
    bool wait() override { return waits.fetchAndAddRelaxed(1) == 0 || ZanPeriodicSchedule::wait(); }

private:
    QAtomicInt waits;
};

// An activity with an empty name that does nothing on its runs.
class UnnamedActivity : public ZanScheduledActivity
{
public:
    using ZanScheduledActivity::ZanScheduledActivity;
    QString name() const override { return QString(); }
    bool run() override { return true; }
};

// Runs every 10 ms; its second run throws a std::runtime_error or, when not `standard`, an int.
class ThrowingActivity : public ZanScheduledActivity
{
public:
    explicit ThrowingActivity(bool standard)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(10)))
        , standard(standard)
    {}
    QString name() const override { return QStringLiteral("thrower"); }
    bool run() override
    {
        if (++runs < 2)
            return true;
        if (standard)
            throw std::runtime_error("activity broke");
        throw 5;
    }

    const bool standard;
    QAtomicInt runs;
};

// Runs `body` once on its thread, after a first wait of 1 ms.
class OnceActivity : public ZanScheduledActivity
{
public:
    explicit OnceActivity(std::function<void()> body)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(1)))
        , body(std::move(body))
    {}
    bool run() override
    {
        body();
        return false;
    }

private:
    std::function<void()> body;
};

enum Services
{
    PoolSet = 1,
    Bus = 2,
    Scheduler = 4,
    BusAfterScheduler = 8,
    All = PoolSet | Bus | Scheduler,
};

// The wiring (configuration, the logger writing named lines of "zanbase" with the bus's
// subscription bit, and the services asked for, in dependency order) with Qt's messages
// captured while it lives. Activities scheduled through schedule() are cancelled on teardown,
// so a failed test never leaves a pool waiting for them.
struct Fixture : Wiring
{
    explicit Fixture(int services)
    {
        const QJsonObject configuration{{QStringLiteral("logger"), debugLogger(4)}};
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
        make(ZanDefaultLogger::TypeName);
        if (services & PoolSet)
            make(ZanDefaultThreadPoolSet::TypeName);
        if (services & Bus)
            make(ZanDefaultDbus::TypeName);
        if (services & Scheduler)
            scheduler = make(ZanDefaultScheduler::TypeName);
        if (services & BusAfterScheduler)
            make(ZanDefaultDbus::TypeName);
        inject();
    }

    ~Fixture()
    {
        for (const auto& activity : qAsConst(started)) {
            if (activity)
                activity->cancel();
        }
        if (const auto pool = ZanThreadPoolSet::find(client.poolSet, PoolName))
            pool->waitAll(TestTimeout);
        shutdown();
    }

    // The texts of the named lines written for "zanbase".
    QStringList zanbaseLines() const { return capture.namedTexts(QStringLiteral("zanbase")); }

    bool schedule(QSharedPointer<ZanScheduledActivity> activity)
    {
        started.append(activity);
        return ZanScheduler::schedule(client.scheduler, activity);
    }

    QSharedPointer<ZanThreadPool> pool() const { return ZanThreadPoolSet::find(client.poolSet, PoolName); }

    bool invoke(const char* address, QJsonObject* reply = nullptr)
    {
        return ZanDbus::invoke(client.dbus, url(address), nullptr, reply);
    }

    MessageCapture capture;
    QPointer<QObject> scheduler;
    QList<QSharedPointer<ZanScheduledActivity>> started;
};

QSharedPointer<ZanScheduledActivity> busActivity(int period, ZanDbus* dbus, const char* address,
                                                 bool repeat = true)
{
    return QSharedPointer<ZanScheduledActivity>(new ZanDbusActivity(
        QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period)), dbus, url(address), repeat));
}

} // namespace

class tst_ZanDefaultScheduler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void printdReportsSchedulerAndThreads_data()
    {
        QTest::addColumn<bool>("unnamed");
        QTest::addColumn<QString>("threadName");
        QTest::newRow("bus activity")
            << false
            << QStringLiteral("ZanSchedulerThread-ZanDbusActivity(//bus/ping, ZanPeriodicSchedule(600000))");
        QTest::newRow("activity without a name") << true << QStringLiteral("ZanSchedulerThread-");
    }
    void printdReportsSchedulerAndThreads()
    {
        QFETCH(bool, unnamed);
        QFETCH(QString, threadName);
        Fixture wiring(All);
        QVERIFY(wiring.zanbaseLines().contains(QStringLiteral("(+) //zanscheduler")));
        QVERIFY(wiring.scheduler);

        const auto schedule = QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(600000));
        QVERIFY(wiring.schedule(unnamed ? QSharedPointer<ZanScheduledActivity>(new UnnamedActivity(schedule))
                                        : busActivity(600000, wiring.client.dbus, "//bus/ping")));

        QJsonObject reply{{QStringLiteral("other"), 1},
                          {QStringLiteral("ZanScheduler"), QStringLiteral("stale")}};
        QVERIFY(wiring.invoke("//ZanScheduler/printd", &reply));
        QCOMPARE(reply.value(QStringLiteral("other")), QJsonValue(1));
        const QJsonObject status = reply.value(QStringLiteral("ZanScheduler")).toObject();
        QCOMPARE(status.value(QStringLiteral("ZanDefaultScheduler")).toString(),
                 QString::number(reinterpret_cast<quintptr>(wiring.scheduler.data()), 16));
        const QJsonArray threads = status.value(PoolName).toArray();
        QCOMPARE(threads.size(), 1);
        QCOMPARE(threads.at(0).toObject().value(QStringLiteral("Name")).toString(), threadName);

        QVERIFY(!wiring.invoke("//ZanScheduler/printd"));
        QVERIFY(!wiring.invoke("//ZanScheduler/other", &reply));
    }
    void castsAndProperties()
    {
        Fixture wiring(All);
        QObject* scheduler = wiring.scheduler;
        QVERIFY(scheduler);
        auto* self = qobject_cast<ZanDefaultScheduler*>(scheduler);
        QVERIFY(self);
        QCOMPARE(scheduler->qt_metacast("ZanDefaultScheduler"), static_cast<void*>(self));
        QCOMPARE(scheduler->qt_metacast("ZanScheduler"),
                 static_cast<void*>(static_cast<ZanScheduler*>(self)));
        QCOMPARE(scheduler->qt_metacast("zanbase::ZanScheduler"),
                 static_cast<void*>(static_cast<ZanScheduler*>(self)));
        QCOMPARE(scheduler->qt_metacast("ZanDbusSubscriber"),
                 static_cast<void*>(static_cast<ZanDbusSubscriber*>(self)));

        const QMetaObject* meta = scheduler->metaObject();
        QStringList names;
        for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i)
            names.append(QString::fromLatin1(meta->property(i).name()));
        QCOMPARE(names, QStringList({QStringLiteral("zanConfig"), QStringLiteral("zanLogger"),
                                     QStringLiteral("zanPoolSet"), QStringLiteral("zanDbus"),
                                     QStringLiteral("zanEmitter")}));

        // The first non-null value of each kept service, written by injection, wins for good.
        ZanConfigDelegate otherConfig(static_cast<QObject*>(nullptr));
        ZanThreadPoolSetDelegate otherPoolSet(static_cast<QObject*>(nullptr));
        ZanDbusDelegate otherDbus(static_cast<QObject*>(nullptr));
        QVERIFY(wiring.client.config);
        QVERIFY(scheduler->setProperty("zanConfig", QVariant::fromValue<ZanConfig*>(&otherConfig)));
        QVERIFY(scheduler->setProperty("zanPoolSet", QVariant::fromValue<ZanThreadPoolSet*>(&otherPoolSet)));
        QVERIFY(scheduler->setProperty("zanDbus", QVariant::fromValue<ZanDbus*>(&otherDbus)));
        QVERIFY(scheduler->setProperty("zanDbus", QVariant::fromValue<ZanDbus*>(nullptr)));
        QCOMPARE(scheduler->property("zanConfig").value<ZanConfig*>(), wiring.client.config);
        QCOMPARE(scheduler->property("zanPoolSet").value<ZanThreadPoolSet*>(), wiring.client.poolSet);
        QCOMPARE(scheduler->property("zanDbus").value<ZanDbus*>(), wiring.client.dbus);
        QCOMPARE(scheduler->property("zanLogger").value<ZanLogger*>(), nullptr);
        QCOMPARE(scheduler->property("zanEmitter").value<ZanEmitter*>(), nullptr);

        // A second emitter is ignored: the scheduler is not bound in it.
        Fixture other(0);
        QVERIFY(scheduler->setProperty("zanEmitter", QVariant::fromValue<ZanEmitter*>(other.emitter.data())));
        ServiceClient client;
        ZanEmitter::inject(other.emitter.data(), &client);
        QCOMPARE(client.scheduler, nullptr);
        QVERIFY(wiring.invoke("//ZanScheduler/shutdown"));
    }
    void schedulerWiredBeforeBusStaysOffTheBus()
    {
        Fixture wiring(PoolSet | Scheduler | BusAfterScheduler);
        QJsonObject reply;
        QVERIFY(!wiring.invoke("//ZanScheduler/printd", &reply));
        QVERIFY(wiring.scheduler);
        wiring.scheduler->setProperty("zanDbus", QVariant::fromValue<ZanDbus*>(wiring.client.dbus));
        QVERIFY(!wiring.invoke("//ZanScheduler/printd", &reply));
        QVERIFY(reply.isEmpty());
    }
    void refusedActivities()
    {
        Fixture noPoolSet(Bus | Scheduler);
        QVERIFY(noPoolSet.client.scheduler);
        QVERIFY(!noPoolSet.schedule(busActivity(600000, noPoolSet.client.dbus, "//bus/ping")));
        QVERIFY(!noPoolSet.invoke("//ZanScheduler/shutdown"));

        // A null activity is refused without starting a thread.
        Fixture wiring(All);
        QVERIFY(!wiring.schedule(QSharedPointer<ZanScheduledActivity>()));
        QVERIFY(wiring.pool()->printd().isEmpty());
    }
    void activityRunsUntilBusAnswersFalse_data()
    {
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<int>("expectedCalls");
        QTest::newRow("subscriber answers false on its third call") << true << 3;
        QTest::newRow("no subscriber") << false << 0;
    }
    void activityRunsUntilBusAnswersFalse()
    {
        QFETCH(bool, subscribed);
        QFETCH(int, expectedCalls);
        Fixture wiring(All);
        const auto subscriber = QSharedPointer<CountingSubscriber>::create(3);
        if (subscribed)
            QVERIFY(ZanDbus::bind(wiring.client.dbus, url("//counter"),
                                  subscriber.staticCast<ZanDbusSubscriber>()));

        QVERIFY(wiring.schedule(busActivity(100, wiring.client.dbus, "//counter/tick")));
        QVERIFY(subscriber->called.tryAcquire(expectedCalls, TestTimeout));
        QVERIFY(wiring.pool()->waitAll(TestTimeout));
        QCOMPARE(subscriber->calls.loadRelaxed(), expectedCalls);
        QVERIFY(wiring.pool()->printd().isEmpty());
    }
    void cancelDuringWaitEndsThreadWithoutRun()
    {
        Fixture wiring(All);
        const auto subscriber = QSharedPointer<CountingSubscriber>::create(1000);
        QVERIFY(
            ZanDbus::bind(wiring.client.dbus, url("//counter"), subscriber.staticCast<ZanDbusSubscriber>()));
        // Regression: with a short period, a cancel that came a period late met a timed-out wait
        // and a second run; the wait after the first run now lasts until it is cancelled.
        const auto activity = QSharedPointer<ZanScheduledActivity>(
            new ZanDbusActivity(QSharedPointer<ZanSchedule>(new FirstAtOnceSchedule), wiring.client.dbus,
                                url("//counter/tick"), true));
        QVERIFY(wiring.schedule(activity));
        QVERIFY(subscriber->called.tryAcquire(1, TestTimeout));
        QVERIFY(!wiring.pool()->waitAll(0));
        activity->cancel();
        QVERIFY(wiring.pool()->waitAll(TestTimeout));
        QCOMPARE(subscriber->calls.loadRelaxed(), 1);
    }
    void throwingActivityEndsAlone_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QString>("report");
        QTest::newRow("std::exception")
            << true
            << QStringLiteral("scheduled activity thrower threw: activity broke; it is not run again");
        QTest::newRow("other exception")
            << false
            << QStringLiteral("scheduled activity thrower threw an exception that is "
                              "no std::exception; it is not run again");
    }
    // Regression: an exception from an activity's run left its thread and ended the host. It ends
    // that activity only, reported once; the scheduler goes on running others.
    void throwingActivityEndsAlone()
    {
        QFETCH(bool, standard);
        QFETCH(QString, report);
        Fixture wiring(All);
        const auto activity = QSharedPointer<ThrowingActivity>::create(standard);
        QVERIFY(wiring.schedule(activity));
        QVERIFY(wiring.pool()->waitAll(TestTimeout));
        QCOMPARE(activity->runs.loadRelaxed(), 2);
        QCOMPARE(wiring.capture.texts().filter(QStringLiteral("thrower")), QStringList(report));

        const auto subscriber = QSharedPointer<CountingSubscriber>::create(1);
        QVERIFY(
            ZanDbus::bind(wiring.client.dbus, url("//counter"), subscriber.staticCast<ZanDbusSubscriber>()));
        QVERIFY(wiring.schedule(busActivity(10, wiring.client.dbus, "//counter/tick")));
        QVERIFY(subscriber->called.tryAcquire(1, TestTimeout));
        QVERIFY(wiring.pool()->waitAll(TestTimeout));
    }
    // An activity's thread gets the light dispatcher, not the platform's, and a local event
    // loop on it still has what it needs: a deferred deletion, a queued call, a repeating timer
    // that stops itself, a socket notifier and quit(). The finished thread's object is then
    // deleted through this thread's event loop, as the pool leaves it.
    void localEventLoopOnActivityThread()
    {
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        QByteArray dispatcher;
        bool deferredDeleted = false, queuedCalled = false, written = false, readable = false,
             timedOut = false;
        int ticks = 0;
        QThread* ranOn = nullptr;
        auto activity = QSharedPointer<OnceActivity>::create([&] {
            ranOn = QThread::currentThread();
            dispatcher = QThread::currentThread()->eventDispatcher()->metaObject()->className();
            QEventLoop loop;
            QPointer<QObject> doomed(new QObject);
            doomed->deleteLater();
            QMetaObject::invokeMethod(
                &loop, [&] { queuedCalled = true; }, Qt::QueuedConnection);
            QTimer ticker;
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                if (++ticks < 3)
                    return;
                ticker.stop();
                written = ::write(fds[1], "x", 1) == 1;
            });
            ticker.start(5);
            QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
            QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
                char byte;
                readable = ::read(fds[0], &byte, 1) == 1;
                loop.quit();
            });
            QTimer::singleShot(TestTimeout, &loop, [&] {
                timedOut = true;
                loop.quit();
            });
            loop.exec();
            deferredDeleted = doomed.isNull();
        });
        Fixture wiring(PoolSet | Scheduler);
        QVERIFY(wiring.schedule(activity));
        QVERIFY(wiring.pool()->waitAll(2UL * TestTimeout));
        // Finished: its object waits for this thread's event loop to delete it.
        QPointer<QThread> thread(ranOn);
        QVERIFY(thread);
        ::close(fds[0]);
        ::close(fds[1]);
        QCOMPARE(dispatcher, QByteArray("ZanLightDispatcher"));
        QVERIFY(!timedOut);
        QVERIFY(deferredDeleted);
        QVERIFY(queuedCalled);
        QCOMPARE(ticks, 3);
        QVERIFY(written);
        QVERIFY(readable);
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), TestTimeout);
    }

    void shutdownRetiresScheduler_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("a long activity waiting") << true;
        QTest::newRow("no activity") << false;
    }
    void shutdownRetiresScheduler()
    {
        QFETCH(bool, running);
        Fixture wiring(All);
        const auto activity = busActivity(600000, wiring.client.dbus, "//bus/ping");
        if (running)
            QVERIFY(wiring.schedule(activity));

        // The answer says whether the pool is empty within 100 ms; a waiting activity is not
        // cancelled by the request and keeps its thread.
        QCOMPARE(wiring.invoke("//ZanScheduler/shutdown"), !running);
        QCOMPARE(wiring.pool()->printd().size(), running ? 1 : 0);
        // Its owner is released: once the bus has let go, nothing holds it.
        QVERIFY(wiring.scheduler.isNull());
        QVERIFY(!wiring.schedule(busActivity(100, wiring.client.dbus, "//bus/ping")));
        QJsonObject reply;
        QVERIFY(!wiring.invoke("//ZanScheduler/printd", &reply));
    }
    // A broadcast "/shutdown" takes the emitter's lock to retire a scheduler, while injecting a new
    // scheduler holds that lock and takes the bus's lock to subscribe. The bus calls broadcast
    // subscribers outside its lock, so the two never wait for each other in a cycle.
    void broadcastShutdownDuringInjection()
    {
        Fixture wiring(PoolSet | Bus);
        QSemaphore done;
        const int rounds = 50;
        std::unique_ptr<QThread> injecting(QThread::create([&] {
            for (int i = 0; i < rounds; ++i)
                ZanEmitter::zanemit(wiring.emitter.data(), ZanDefaultScheduler::TypeName);
            done.release();
        }));
        std::unique_ptr<QThread> broadcasting(QThread::create([&] {
            for (int i = 0; i < rounds; ++i)
                ZanDbus::invoke(wiring.client.dbus, url("/shutdown"), nullptr, nullptr);
            done.release();
        }));
        injecting->start();
        broadcasting->start();
        const bool finished = done.tryAcquire(2, 60000);
        QVERIFY2(finished, "deadlock between a broadcast shutdown and an injection");
        injecting->wait();
        broadcasting->wait();

        // The wiring still works both ways: a new scheduler is reachable and retires on a broadcast.
        QPointer<QObject> last = ZanEmitter::zanemit(wiring.emitter.data(), ZanDefaultScheduler::TypeName);
        QVERIFY(last);
        ServiceClient client;
        ZanEmitter::inject(wiring.emitter.data(), &client);
        // A long period, so the thread still runs when schedule() looks, however loaded the
        // machine; the fixture cancels it on teardown.
        const auto activity = busActivity(600000, nullptr, "//bus/ping");
        wiring.started.append(activity);
        QVERIFY(ZanScheduler::schedule(client.scheduler, activity));
        // (Its result says whether the activity just started has ended within 100 ms.)
        ZanDbus::invoke(wiring.client.dbus, url("/shutdown"), nullptr, nullptr);
        QVERIFY(last.isNull());
        QVERIFY(!ZanScheduler::schedule(client.scheduler, busActivity(100, nullptr, "//bus/ping")));
    }
};

QTEST_GUILESS_MAIN(tst_ZanDefaultScheduler)
#include "tst_zandefaultscheduler.moc"
