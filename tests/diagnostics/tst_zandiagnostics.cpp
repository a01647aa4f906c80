// SPDX-License-Identifier: MIT
#include "support/busprobe.h"
#include "support/messagecapture.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanDiagnostics.h>
#include <zanbase/ZanJob.h>
#include <zanbase/ZanJobPool.h>
#include <zanbase/ZanJobPoolSet.h>
#include <zanbase/ZanJobPoolSetDelegate.h>
#include <zanbase/ZanLibrary.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanObject.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanStatus.h>
#include <zanbase/ZanTempFile.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// File name, without its extension, and load name of the second plug-in version. The /plugins page
// lists it under the library "versioned", the part before the dot.
const char* const Stamped = "versioned.20990101-000000000";

// The objects of an array whose member `key` is `value`.
QJsonObject entry(const QJsonArray& list, const QString& key, const QString& value)
{
    // A linear scan, so the first match wins. An item that is no object, or that lacks the key,
    // counts as having an empty string there.
    for (const QJsonValue& item : list) {
        if (item.toObject().value(key).toString() == value)
            return item.toObject();
    }
    // No match gives an empty object instead of a failure, so that callers can chain value() on
    // the result. What they then read is 0, false, an empty string or an empty array.
    return {};
}

// What a component of the process receives; zanTempFile is never bound in this wiring, the
// read-only and unregistered properties cannot take a service. (Qt 6 registers every property
// type itself and needs it complete: there the unregistered case cannot occur.)
struct Unregistered;

// The service pointers the tests use, such as dbus and loader, come from the ServiceClient base.
// What is declared here are the properties that injection has to skip, which injectionReport looks
// up by name in the emitter's report.
class Client : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(ZanConfig* readOnlyConfig READ readOnlyConfig)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    Q_PROPERTY(Unregistered* unregistered MEMBER unregistered)
#endif

public:
    // The property names a READ function but no WRITE, which makes it non-writable for the
    // meta-object. The report gives that as "the property has no setter".
    ZanConfig* readOnlyConfig() const
    {
        return nullptr;
    }

    // MEMBER would make the property writable, so below Qt 6 the missing meta-type registration is
    // what keeps it from being set. The member itself exists in both builds; the property does
    // not.
    Unregistered* unregistered = nullptr;
};

// Blocks its worker until released.
class BlockingJob : public ZanJob
{
public:
    // The semaphores are borrowed. They must outlive the pool's work on the job, which
    // poolCountsUnderRunningJobs secures by declaring them before the guard that waits for the
    // pool.
    BlockingJob(QSemaphore* started, QSemaphore* release)
        : started(started)
        , release(release)
    {}
    void run() override
    {
        // Signalling comes before blocking: once a test has taken a permit from `started`, this
        // job holds a worker and keeps it until a permit of `release` arrives.
        started->release();
        release->acquire();
    }

private:
    QSemaphore* started;
    QSemaphore* release;
};

// Runs once, blocking until released, then ends.
class BlockingActivity : public ZanScheduledActivity
{
public:
    // With a period of 1 ms the first run is due almost at once, so a test need not wait for it.
    // The semaphores belong to the test and must outlive the run.
    BlockingActivity(QSemaphore* running, QSemaphore* release)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(1)))
        , running(running)
        , release(release)
    {}
    QString name() const override { return QStringLiteral("BlockingActivity"); }
    bool run() override
    {
        // The permit tells the test that the run has begun. From here until `release` is given
        // one, the scheduler has to report this activity as running.
        running->release();
        release->acquire();
        // False asks for no further run. The activity then leaves the scheduler's list, which
        // schedulerActivities waits for.
        return false;
    }

private:
    QSemaphore* running;
    QSemaphore* release;
};

// Job pool sets of another class than the default one, swapped in for it: one shows a status
// listing `pools` pools of its own (throwing instead when `pools` is negative), one shows none.
class ShownPoolSet : public QObject, public ZanJobPoolSet, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanJobPoolSet ZanStatus)

public:
    // One number chooses the behaviour: 2 lists shown-0 and shown-1, 0 lists nothing, -1 makes
    // status() throw.
    explicit ShownPoolSet(int pools)
        : pools(pools)
    {}
    // ZanStatus is both a base and named in Q_INTERFACES; a qobject_cast to it needs the second as
    // well as the first.
    QJsonObject status() override
    {
        // The exception text comes back in the report as "its status threw: status broke", so
        // changing it here breaks serviceOfAnotherClass.
        if (pools < 0)
            throw std::runtime_error("status broke");
        QJsonArray list;
        // Numbering from 0 lets the test tell which entries survive a cut: with MaxEntries + 1
        // pools the last one kept is shown-(MaxEntries - 1).
        for (int i = 0; i < pools; ++i)
            list.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("shown-%1").arg(i)}});
        return QJsonObject{{QStringLiteral("job-pools"), list}};
    }

protected:
    // The set hands out no pools. It lists names without having anything behind them, as the tests
    // read just its report.
    QSharedPointer<ZanJobPool> find0(const QString&, int, int) override { return {}; }

private:
    const int pools;
};

// Leaves ZanStatus out of its bases and of Q_INTERFACES, so it can be asked for pools but not for
// a status, and is reported with the text "no status".
class SilentPoolSet : public QObject, public ZanJobPoolSet
{
    Q_OBJECT
    Q_INTERFACES(ZanJobPoolSet)

protected:
    QSharedPointer<ZanJobPool> find0(const QString&, int, int) override { return {}; }
};

} // namespace

// Each test gets a freshly wired process: init builds a plug-in directory, the default services
// and a client that receives them, then creates the diagnostics on the same emitter. The tests put
// the services into a known state and read it back through ask, over the bus, as an outside user
// would. cleanup takes everything down in an order that lets plug-ins unload before their files
// go.
class tst_ZanDiagnostics : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Collects the log output, which the logger tests search for the lines they expect or forbid.
    std::unique_ptr<MessageCapture> capture;
    // Creates and binds the services and injects them into objects. It also holds the emitter that
    // the diagnostics are created on.
    std::unique_ptr<Wiring> wiring;
    // Held for the whole test. The bus takes subscribers as weak pointers, so an address stops
    // being answered once its subscriber's last owner lets go.
    QSharedPointer<ZanDiagnostics> diagnostics;
    // The way to the services: ask sends through its dbus pointer, so nothing can be asked before
    // init has injected it.
    std::unique_ptr<Client> client;

    // Sends one request to the diagnostics and waits for the reply. The path is appended to the
    // host, so "/health" becomes //zanbase/health and an empty path asks the bare host.
    QJsonObject ask(const char* path, const QJsonObject& request = {}, bool* ok = nullptr)
    {
        // invoke takes a pointer to a mutable request, so it works on a copy and the caller's
        // object, or the default argument, stays as it was.
        QJsonObject in = request;
        QJsonObject reply;
        const bool answered = ZanDbus::invoke(
            client->dbus, QUrl(QLatin1String("//zanbase") + QLatin1String(path)), &in, &reply);
        // Callers that look just at the content may leave `ok` out; a refused request then shows
        // as missing members.
        if (ok)
            *ok = answered;
        // Returned for a refused request too: loggerSet reads the "error" text from it.
        return reply;
    }

    // A path in the directory the loader is configured with. A plug-in copied there can be loaded
    // by its file name without the extension.
    QString deployed(const QString& name) const { return dir->filePath(QStringLiteral("deployed/") + name); }

private Q_SLOTS:
    // The order matters: the directories and the first plug-in exist before the loader is
    // configured with their paths, and the diagnostics come last, once there is an emitter to
    // create them on.
    void init()
    {
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("deployed")));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("hot-deploy")));
        // The copy is called versioned.dll whatever the built file is named, as "versioned" is the
        // name the tests load. The second version is left out here and copied by the tests that
        // need an upgrade.
        QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V1), deployed(QStringLiteral("versioned.dll"))));
        // Installed before the wiring, so that what the services log while they are being made is
        // captured as well.
        capture.reset(new MessageCapture);

        // The starting point of the logger tests: both levels are on, "probe" has mask 1 and
        // "zanbase" mask 0. Changing these values changes the "was" and "changed from 1" texts
        // expected below.
        const QJsonObject configuration{
            {QStringLiteral("logger"),
             QJsonObject{{QStringLiteral("debug"), 1},
                         {QStringLiteral("info"), 1},
                         {QStringLiteral("log"),
                          QJsonObject{{QStringLiteral("probe"), 1}, {QStringLiteral("zanbase"), 0}}}}},
            {QStringLiteral("loader"),
             QJsonObject{{QStringLiteral("deployed"), dir->filePath(QStringLiteral("deployed"))},
                         {QStringLiteral("hot-deploy"), dir->filePath(QStringLiteral("hot-deploy"))}}}};
        // This order becomes the binding order that /services reports after the emitter and the
        // configuration, which puts the job pools at 4. The temporary-file service is left out on
        // purpose: injectionReport needs one property that finds no service.
        wiring.reset(new Wiring(configuration, {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName,
                                                ZanDefaultJobPoolSet::TypeName, ZanDefaultDbus::TypeName,
                                                ZanDefaultContext::TypeName, ZanDefaultLoader::TypeName,
                                                ZanDefaultScheduler::TypeName}));
        QVERIFY(wiring->complete());
        client.reset(new Client);
        wiring->inject(client.get());
        // The name given here is what /health returns as "node".
        diagnostics = ZanDiagnostics::create(wiring->emitter, QStringLiteral("test-node"));
        QVERIFY(diagnostics);
    }

    // Spelled out instead of left to the destructors, because the event loop has to run between
    // releasing the services and removing the directory.
    void cleanup()
    {
        // The diagnostics and the client use services owned by the wiring, so both go before it.
        diagnostics.reset();
        client.reset();
        wiring.reset();
        // Unload requests and finished threads are deleted through the event loop.
        QCoreApplication::processEvents();
        // Messages logged during the teardown still reach the capture. The directory goes last,
        // after the event loop has had its chance to unload the plug-ins whose files lie in it.
        capture.reset();
        dir.reset();
    }

    // Paths are matched as a whole: neither the bare host nor something below a known page is
    // answered.
    void healthAndUnknownPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("answered");
        QTest::newRow("health") << "/health" << true;
        QTest::newRow("unknown path") << "/nothing" << false;
        QTest::newRow("the bare host") << "" << false;
        QTest::newRow("a list's child") << "/services/ZanDbus" << false;
    }
    void healthAndUnknownPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, answered);
        bool ok = false;
        // The temporary byte array lives until the end of this statement, which is long enough for
        // ask to read the path.
        const QJsonObject reply = ask(path.toLatin1().constData(), {}, &ok);
        QCOMPARE(ok, answered);
        if (answered) {
            QCOMPARE(reply.value(QStringLiteral("ok")).toBool(), true);
            QCOMPARE(reply.value(QStringLiteral("node")).toString(), QStringLiteral("test-node"));
            // Just a lower bound, since the first request can arrive within the millisecond in
            // which the diagnostics were made.
            QVERIFY(reply.value(QStringLiteral("uptime-ms")).toDouble() >= 0);
        }
    }

    // The sizes lie on both sides of the limit, so that being off by one in either direction
    // shows: a list of exactly MaxEntries must not be marked as cut.
    void listsAreCut_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("at the limit") << ZanDiagnostics::MaxEntries;
        QTest::newRow("one over") << ZanDiagnostics::MaxEntries + 1;
        QTest::newRow("far over") << 5 * ZanDiagnostics::MaxEntries;
    }
    void listsAreCut()
    {
        QFETCH(int, size);
        QJsonArray list;
        // Each entry equals its index, so the last value kept tells which end of the list was
        // dropped.
        for (int i = 0; i < size; ++i)
            list.append(i);
        QJsonObject reply;
        ZanDiagnostics::putList(&reply, QStringLiteral("things"), list);
        // A second, short list in the same reply shows that the "cut" member is kept per list: it
        // may name "things" but not "others".
        ZanDiagnostics::putList(&reply, QStringLiteral("others"), QJsonArray{1});
        const QJsonArray put = reply.value(QStringLiteral("things")).toArray();
        QCOMPARE(put.size(), qMin(size, int(ZanDiagnostics::MaxEntries)));
        // Guarded because last() must not be called on an empty array.
        if (size)
            QCOMPARE(put.last().toInt(), put.size() - 1); // the first entries are kept
        // When nothing was cut the member may be missing, which reads as an empty object here.
        // Otherwise it gives the full length of the list, not the number dropped.
        const QJsonObject cut = reply.value(QStringLiteral("cut")).toObject();
        QCOMPARE(cut.contains(QStringLiteral("things")), size > ZanDiagnostics::MaxEntries);
        if (size > ZanDiagnostics::MaxEntries)
            QCOMPARE(cut.value(QStringLiteral("things")).toInt(), size);
        QVERIFY(!cut.contains(QStringLiteral("others")));
    }

    // The binding order stays; the class is that of the current target, which a plug-in
    // that binds itself takes over.
    void servicesAfterHotSwap_data()
    {
        QTest::addColumn<int>("loads");
        QTest::addColumn<QString>("contextClass");
        QTest::newRow("default context") << 0 << "ZanDefaultContext";
        QTest::newRow("plug-in took over") << 1 << "VersionedRoot";
        QTest::newRow("newer version took over") << 2 << "VersionedRoot";
    }
    void servicesAfterHotSwap()
    {
        QFETCH(int, loads);
        QFETCH(QString, contextClass);
        ZanLoader* loader = client->loader;
        // Loading is enough: the plug-in's root binds itself as the context, so the test does no
        // binding of its own.
        if (loads >= 1)
            QVERIFY(ZanLoader::load(loader, QStringLiteral("versioned")));
        // The second file is copied after the first version has been loaded, so this row swaps one
        // plug-in for another. Both versions have the same class name, so the row shows that the
        // swap leaves the service in place, not which version answers.
        if (loads >= 2) {
            QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V2),
                                deployed(QLatin1String(Stamped) + QLatin1String(".dll"))));
            QVERIFY(ZanLoader::load(loader, QLatin1String(Stamped)));
        }
        bool ok = false;
        const QJsonArray services = ask("/services", {}, &ok).value(QStringLiteral("services")).toArray();
        QVERIFY(ok);
        // Each interface with a member its default service's status holds; empty: no status.
        const QList<QPair<QString, QString>> expected{
            {QStringLiteral("ZanEmitter*"), QStringLiteral("injections")},
            {QStringLiteral("ZanConfig*"), QString()},
            {QStringLiteral("ZanLogger*"), QStringLiteral("loggers")},
            {QStringLiteral("ZanThreadPoolSet*"), QStringLiteral("thread-pools")},
            {QStringLiteral("ZanJobPoolSet*"), QStringLiteral("job-pools")},
            {QStringLiteral("ZanDbus*"), QStringLiteral("addresses")},
            {QStringLiteral("ZanContext*"), QString()},
            {QStringLiteral("ZanLoader*"), QStringLiteral("plugins")},
            {QStringLiteral("ZanScheduler*"), QStringLiteral("activities")}};
        QCOMPARE(services.size(), expected.size());
        // The position in the list and the "order" member must agree. The hot swap must neither
        // move the context from 6 nor add a second entry for it.
        for (int i = 0; i < expected.size(); ++i) {
            const QJsonObject service = services.at(i).toObject();
            QCOMPARE(service.value(QStringLiteral("interface")).toString(), expected.at(i).first);
            QCOMPARE(service.value(QStringLiteral("order")).toInt(), i);
            const QJsonValue status = service.value(QStringLiteral("status"));
            // The status is a string for a service that shows none and an object otherwise. In the
            // object case an array is required, so the bare presence of the key is not enough.
            if (expected.at(i).second.isEmpty())
                QCOMPARE(status.toString(), QStringLiteral("no status"));
            else
                QVERIFY2(status.toObject().value(expected.at(i).second).isArray(),
                         qPrintable(expected.at(i).first));
        }
        QCOMPARE(entry(services, QStringLiteral("interface"), QStringLiteral("ZanContext*"))
                     .value(QStringLiteral("class"))
                     .toString(),
                 contextClass);
    }

    // A service of another class swapped in through the delegate shows in its place: its class,
    // its own status (cut at any depth, its failure caught), or "no status".
    void serviceOfAnotherClass_data()
    {
        // The two columns together choose the class and its behaviour; `pools` has no effect when
        // `shows` is false.
        QTest::addColumn<bool>("shows"); // implements ZanStatus
        QTest::addColumn<int>("pools");  // listed by its status; negative: its status throws
        QTest::newRow("shows its status") << true << 2;
        QTest::newRow("its long list is cut") << true << ZanDiagnostics::MaxEntries + 1;
        QTest::newRow("its status throws") << true << -1;
        QTest::newRow("no status") << false << 0;
    }
    void serviceOfAnotherClass()
    {
        QFETCH(bool, shows);
        QFETCH(int, pools);
        // The two classes share no pointer type, so one side is cast to QObject* and the other
        // converts to it.
        QObject* swapped = shows ? static_cast<QObject*>(new ShownPoolSet(pools)) : new SilentPoolSet;
        // Read before the object is handed to the delegate, which owns it from then on.
        const QString className = QString::fromLatin1(swapped->metaObject()->className());
        // Binds a second delegate for an interface that already has one. The entry must change its
        // class but keep its order of 4, as checked below.
        ZanEmitter::bind(client->emitter, QSharedPointer<ZanDelegate>(new ZanJobPoolSetDelegate(swapped)));

        bool ok = false;
        const QJsonObject service =
            entry(ask("/services", {}, &ok).value(QStringLiteral("services")).toArray(),
                  QStringLiteral("interface"), QStringLiteral("ZanJobPoolSet*"));
        QVERIFY(ok);
        QCOMPARE(service.value(QStringLiteral("class")).toString(), className);
        QCOMPARE(service.value(QStringLiteral("order")).toInt(), 4);
        const QJsonObject page = ask("/pools", {}, &ok);
        QVERIFY(ok);
        const QJsonArray listed = page.value(QStringLiteral("job-pools")).toArray();
        // qBound covers all rows: -1 pools gives 0 entries, 2 gives 2, and MaxEntries + 1 gives
        // MaxEntries.
        QCOMPARE(listed.size(), qBound(0, pools, int(ZanDiagnostics::MaxEntries)));
        // The full length when the list was cut, otherwise 0, which is also what a missing "cut"
        // member reads as.
        const int cut = pools > ZanDiagnostics::MaxEntries ? pools : 0;
        QCOMPARE(page.value(QStringLiteral("cut")).toObject().value(QStringLiteral("job-pools")).toInt(),
                 cut);
        if (!shows) {
            QCOMPARE(service.value(QStringLiteral("status")).toString(), QStringLiteral("no status"));
            return;
        }
        const QJsonObject status = service.value(QStringLiteral("status")).toObject();
        // A throwing status must not fail the request: both pages are answered and carry the
        // exception's text in place of the list.
        if (pools < 0) {
            const QString error = QStringLiteral("its status threw: status broke");
            QCOMPARE(status.value(QStringLiteral("error")).toString(), error);
            QCOMPARE(page.value(QStringLiteral("error")).toString(), error);
            return;
        }
        // Both pages come from the same status, so they must show the same entries and the same
        // cut.
        QCOMPARE(status.value(QStringLiteral("job-pools")).toArray(), listed);
        QCOMPARE(status.value(QStringLiteral("cut")).toObject().value(QStringLiteral("job-pools")).toInt(),
                 cut);
        // The list is not empty here, as the rows with 0 and -1 pools have returned. It ends with
        // shown-1 for 2 pools.
        QCOMPARE(listed.last().toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("shown-%1").arg(listed.size() - 1));
    }

    // An older version stays loaded while its root object is referenced, says why, and goes
    // once it is released.
    void pluginVersionKeptByItsRoot()
    {
        // Holds the library first and its root second, then lets go of the library. The root alone
        // is then the reason the old version stays.
        QSharedPointer<ZanLibrary> first = ZanLoader::load(client->loader, QStringLiteral("versioned"));
        QVERIFY(first);
        QSharedPointer<ZanObject> root = *first;
        QVERIFY(root);
        first.reset();
        QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V2),
                            deployed(QLatin1String(Stamped) + QLatin1String(".dll"))));
        QVERIFY(ZanLoader::load(client->loader, QLatin1String(Stamped)));

        QJsonObject versioned = entry(ask("/plugins").value(QStringLiteral("plugins")).toArray(),
                                      QStringLiteral("library"), QStringLiteral("versioned"));
        QCOMPARE(versioned.value(QStringLiteral("current")).toString(), QLatin1String(Stamped));
        // While both are loaded the older version comes first, so index 0 is the one replaced and
        // index 1 the current one.
        QJsonArray versions = versioned.value(QStringLiteral("versions")).toArray();
        QCOMPARE(versions.size(), 2);
        const QJsonObject old = versions.at(0).toObject();
        QCOMPARE(old.value(QStringLiteral("name")).toString(), QStringLiteral("versioned"));
        QCOMPARE(old.value(QStringLiteral("current")).toBool(), false);
        QCOMPARE(old.value(QStringLiteral("root-alive")).toBool(), true);
        QCOMPARE(old.value(QStringLiteral("kept")).toString(),
                 QStringLiteral("its root object is still referenced"));
        // Compared by its end, because the directory is a temporary one with a different path in
        // each run.
        QVERIFY(old.value(QStringLiteral("file")).toString().endsWith(QStringLiteral("versioned.dll")));
        const QJsonObject current = versions.at(1).toObject();
        QCOMPARE(current.value(QStringLiteral("name")).toString(), QLatin1String(Stamped));
        QCOMPARE(current.value(QStringLiteral("current")).toBool(), true);
        // A reason is given for versions that have been replaced; the current one needs none.
        QVERIFY(!current.contains(QStringLiteral("kept")));

        // Asking again changed nothing.
        QCOMPARE(entry(ask("/plugins").value(QStringLiteral("plugins")).toArray(), QStringLiteral("library"),
                       QStringLiteral("versioned"))
                     .value(QStringLiteral("versions"))
                     .toArray()
                     .size(),
                 2);

        // Once unloaded, the old version's file stays mapped (its plug-in is not built
        // UNLOADABLE): it follows the loaded version, named with why.
        root.reset();
        // Asks anew at each call. There are two versions before and after the unload, so the size
        // cannot tell them apart; the order can. Until the current version has moved to the front,
        // the result is an empty object and the checks on it fail.
        const auto retired = [&] {
            const QJsonArray now = entry(ask("/plugins").value(QStringLiteral("plugins")).toArray(),
                                         QStringLiteral("library"), QStringLiteral("versioned"))
                                       .value(QStringLiteral("versions"))
                                       .toArray();
            return now.size() == 2 && now.at(0).toObject().value(QStringLiteral("current")).toBool()
                       ? now.at(1).toObject()
                       : QJsonObject();
        };
        // Has to be retried, as unloading is finished by the event loop, which the macro runs
        // between attempts.
        QTRY_VERIFY(retired().value(QStringLiteral("mapped")).toBool());
        QCOMPARE(retired().value(QStringLiteral("name")).toString(), QStringLiteral("versioned"));
        QVERIFY(
            retired().value(QStringLiteral("kept")).toString().startsWith(QStringLiteral("mapped for good")));
    }

    void poolCountsUnderRunningJobs()
    {
        // The 2 and the 45000 come back below as "maximum" and "expiry-ms".
        const QSharedPointer<ZanJobPool> pool =
            ZanJobPoolSet::find(client->jobPoolSet, QStringLiteral("probe"), 2, 45000);
        QVERIFY(pool);
        QSemaphore started, release;
        // Five jobs for two workers: two block in run() and three have to queue.
        for (int i = 0; i < 5; ++i)
            pool->start(QSharedPointer<ZanJob>(new BlockingJob(&started, &release)), false, 0);
        // Without this wait the page could be read before both workers have picked up a job. After
        // it the counts stand still, since no job can end.
        QVERIFY(started.tryAcquire(2, TestTimeout));
        // A failed check returns from the test at once, and the blocked workers would then use
        // semaphores that no longer exist. The guard is declared after the semaphores, so it runs
        // before they are destroyed; the surplus permits after a normal end do no harm.
        const auto releaseAll = qScopeGuard([&] {
            release.release(5);
            pool->waitAll(TestTimeout, false);
        });

        QJsonObject probe = entry(ask("/pools").value(QStringLiteral("job-pools")).toArray(),
                                  QStringLiteral("name"), QStringLiteral("probe"));
        QCOMPARE(probe.value(QStringLiteral("maximum")).toInt(), 2);
        QCOMPARE(probe.value(QStringLiteral("active")).toInt(), 2);
        QCOMPARE(probe.value(QStringLiteral("queued")).toInt(), 3);
        QCOMPARE(probe.value(QStringLiteral("expiry-ms")).toInt(), 45000);

        release.release(5);
        QVERIFY(pool->waitAll(TestTimeout, false));
        // The pool remains listed when it is idle, with both counts back at 0.
        probe = entry(ask("/pools").value(QStringLiteral("job-pools")).toArray(), QStringLiteral("name"),
                      QStringLiteral("probe"));
        QCOMPARE(probe.value(QStringLiteral("active")).toInt(), 0);
        QCOMPARE(probe.value(QStringLiteral("queued")).toInt(), 0);
    }

    // A waiting activity tells its next run; a running one says it runs; a cancelled one goes.
    void schedulerActivities()
    {
        QSemaphore running, release;
        // A minute is far longer than the test takes, so this activity has no second run to
        // disturb the states read below.
        const QSharedPointer<ZanScheduledActivity> periodic(
            new ZanDbusActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(60000)), client->dbus,
                                QUrl(QStringLiteral("//zanbase/health")), true));
        const QSharedPointer<ZanScheduledActivity> blocking(new BlockingActivity(&running, &release));
        QVERIFY(ZanScheduler::schedule(client->scheduler, periodic));
        QVERIFY(ZanScheduler::schedule(client->scheduler, blocking));
        // From here on the second activity is blocked inside run(), so its state cannot change
        // while the page is read.
        QVERIFY(running.tryAcquire(1, TestTimeout));
        // Covers the early return of a failed check, which would otherwise leave an activity
        // blocked on a semaphore that is about to be destroyed.
        const auto stop = qScopeGuard([&] {
            periodic->cancel();
            release.release();
        });

        QJsonArray activities;
        // The scheduler works on its own thread, so the waiting state may take a moment. The comma
        // expression keeps the answer of the last attempt in `activities`, so the checks below
        // read the very reply that satisfied this one.
        QTRY_VERIFY(
            (activities = ask("/scheduler").value(QStringLiteral("activities")).toArray(),
             entry(activities, QStringLiteral("name"), periodic->name()).value(QStringLiteral("state")) ==
                 QStringLiteral("waiting")));
        const QJsonObject waiting = entry(activities, QStringLiteral("name"), periodic->name());
        QCOMPARE(waiting.value(QStringLiteral("schedule")).toString(),
                 QStringLiteral("ZanPeriodicSchedule(60000)"));
        // Parsed with milliseconds: rounding to seconds could hide a difference between the two
        // times, which must be exactly one period apart.
        const QDateTime since =
            QDateTime::fromString(waiting.value(QStringLiteral("since")).toString(), Qt::ISODateWithMs);
        const QDateTime next =
            QDateTime::fromString(waiting.value(QStringLiteral("next-run")).toString(), Qt::ISODateWithMs);
        QVERIFY(since.isValid());
        QCOMPARE(since.msecsTo(next), qint64(60000));
        const QJsonObject runningEntry =
            entry(activities, QStringLiteral("name"), QStringLiteral("BlockingActivity"));
        QCOMPARE(runningEntry.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
        // isNull() is true for a JSON null but not for a missing member, so a running activity
        // must carry "next-run" without a time.
        QVERIFY(runningEntry.value(QStringLiteral("next-run")).isNull());

        periodic->cancel();
        release.release();
        // Both must disappear: one because it was cancelled while waiting, the other because its
        // run returned false.
        QTRY_COMPARE(ask("/scheduler").value(QStringLiteral("activities")).toArray().size(), 0);
    }

    // Served and failed per address, summed over the threads that counted; an expired
    // subscriber stays listed, as reading removes nothing.
    void busCounts()
    {
        // The probe answers or refuses by the "ok" member of the request, which lets the threads
        // choose the outcome of each call.
        QSharedPointer<ZanDbusSubscriber> probe(new Probe);
        QVERIFY(ZanDbus::bind(client->dbus, QUrl(QStringLiteral("//probe")), probe));
        const int threads = 4, perThread = 50;
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            workers.append(QThread::create([this, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Each thread makes 50 calls, so (i + t) % 5 hits 0 ten times whatever t is.
                    // That gives 10 refused and 40 served calls per thread, 40 and 160 in all,
                    // while the threads fail at different moments.
                    QJsonObject request{{QStringLiteral("ok"), (i + t) % 5 != 0}};
                    QJsonObject reply;
                    ZanDbus::invoke(client->dbus, QUrl(QStringLiteral("//probe/path")), &request, &reply);
                }
            }));
            workers.last()->start();
        }
        // Waiting for all threads first means that no call is still being counted when the page is
        // read.
        for (QThread* worker : qAsConst(workers))
            QVERIFY(worker->wait(30000));
        qDeleteAll(workers);

        QJsonObject counted = entry(ask("/bus").value(QStringLiteral("addresses")).toArray(),
                                    QStringLiteral("address"), QStringLiteral("//probe"));
        QCOMPARE(counted.value(QStringLiteral("served")).toInt(), threads * perThread * 4 / 5);
        QCOMPARE(counted.value(QStringLiteral("failed")).toInt(), threads * perThread / 5);
        QCOMPARE(counted.value(QStringLiteral("alive")).toBool(), true);
        // A lower bound, because the requests made to read the page go to this address and are
        // counted as well.
        QVERIFY(entry(ask("/bus").value(QStringLiteral("addresses")).toArray(), QStringLiteral("address"),
                      QStringLiteral("//zanbase"))
                    .value(QStringLiteral("served"))
                    .toInt() >= 1);

        // Drops the last owner. The bus holds a weak pointer, so the address stays bound with
        // nobody behind it.
        probe.reset();
        // Read twice, as a removal caused by the first reading would not show until the second.
        for (int i = 0; i < 2; ++i) {
            counted = entry(ask("/bus").value(QStringLiteral("addresses")).toArray(),
                            QStringLiteral("address"), QStringLiteral("//probe"));
            QCOMPARE(counted.value(QStringLiteral("bound")).toBool(), true);
            QCOMPARE(counted.value(QStringLiteral("alive")).toBool(), false);
            QCOMPARE(counted.value(QStringLiteral("served")).toInt(), threads * perThread * 4 / 5);
        }
    }

    void loggerSet_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QString>("logged");
        // All rows start from the mask 1 of init's configuration. This one replaces the mask as a
        // whole.
        QTest::newRow("mask") << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")},
                                             {QStringLiteral("mask"), 3}}
                              << true << 3 << "logger \"probe\" mask changed from 1 to 3";
        // A numeric level means mask bits to add: 1 | 6 = 7.
        QTest::newRow("level bits on") << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")},
                                                      {QStringLiteral("level"), 6},
                                                      {QStringLiteral("on"), true}}
                                       << true << 7 << "logger \"probe\" mask changed from 1 to 7";
        // Switching bits off leaves the others alone: 1 & ~1 = 0.
        QTest::newRow("level bits off") << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")},
                                                       {QStringLiteral("level"), 1},
                                                       {QStringLiteral("on"), false}}
                                        << true << 0 << "logger \"probe\" mask changed from 1 to 0";
        // In the refused rows the mask must still be 1 and the reply must give an error.
        QTest::newRow("unknown name")
            << QJsonObject{{QStringLiteral("name"), QStringLiteral("nobody")}, {QStringLiteral("mask"), 3}}
            << false << 1 << QStringLiteral("");
        QTest::newRow("no mask") << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")}} << false
                                 << 1 << QStringLiteral("");
        // A fraction is refused instead of being cut to 2.
        QTest::newRow("fractional mask")
            << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")}, {QStringLiteral("mask"), 2.5}}
            << false << 1 << QStringLiteral("");
        QTest::newRow("bits without on")
            << QJsonObject{{QStringLiteral("name"), QStringLiteral("probe")}, {QStringLiteral("level"), 2}}
            << false << 1 << QStringLiteral("");
        // A level given as text is looked up by name, without a logger's name beside it;
        // levelSwitch has the case that succeeds.
        QTest::newRow("unknown level")
            << QJsonObject{{QStringLiteral("level"), QStringLiteral("verbose")}, {QStringLiteral("on"), true}}
            << false << 1 << QStringLiteral("");
    }
    // The change reaches a named logger made before it, at its next line, and is logged.
    void loggerSet()
    {
        QFETCH(QJsonObject, request);
        QFETCH(bool, answered);
        QFETCH(int, mask);
        QFETCH(QString, logged);
        // Made before the request. It must follow the change, so it may not go on using the mask
        // it was created with.
        const ZanNamedLogger named(client->logger, QStringLiteral("probe"));
        QCOMPARE(named.loggable(1), 1);

        bool ok = false;
        const QJsonObject reply = ask("/loggers/set", request, &ok);
        QCOMPARE(ok, answered);
        // A refusal must explain itself; a success returns the mask that was replaced.
        if (!answered)
            QVERIFY(!reply.value(QStringLiteral("error")).toString().isEmpty());
        else
            QCOMPARE(reply.value(QStringLiteral("was")).toInt(), 1);

        QCOMPARE(entry(ask("/loggers").value(QStringLiteral("loggers")).toArray(), QStringLiteral("name"),
                       QStringLiteral("probe"))
                     .value(QStringLiteral("mask"))
                     .toInt(),
                 mask);
        // loggable returns the asked bits that are switched on, so asking for 0xff gives the whole
        // mask.
        QCOMPARE(named.loggable(0xff), mask);
        // Bit 2 is set in the masks 3 and 7 but not in 0 and 1, so the line appears in the first
        // two rows alone.
        named.log(2, QStringLiteral("second bit"));
        QCOMPARE(capture->texts().filter(QStringLiteral("second bit")).size(), (mask & 2) ? 1 : 0);
        if (!logged.isEmpty())
            QVERIFY2(capture->texts().contains(logged), qPrintable(capture->texts().join(QLatin1Char('\n'))));
    }

    // Switches a level for the whole logger by its name, in contrast to the mask of one named
    // logger. "was" is a boolean here, not a mask.
    void levelSwitch()
    {
        bool ok = false;
        QJsonObject reply =
            ask("/loggers/set",
                {{QStringLiteral("level"), QStringLiteral("debug")}, {QStringLiteral("on"), false}}, &ok);
        QVERIFY(ok);
        QCOMPARE(reply.value(QStringLiteral("was")).toBool(), true);
        QCOMPARE(ask("/loggers")
                     .value(QStringLiteral("levels"))
                     .toObject()
                     .value(QStringLiteral("debug"))
                     .toBool(),
                 false);
        const ZanNamedLogger named(client->logger, QStringLiteral("probe"));
        // The mask of "probe" still contains bit 1, so what holds this line back is the level
        // being off.
        named.log(1, QStringLiteral("while debug is off"));
        QVERIFY(capture->texts().filter(QStringLiteral("while debug is off")).isEmpty());
        reply = ask("/loggers/set",
                    {{QStringLiteral("level"), QStringLiteral("debug")}, {QStringLiteral("on"), true}}, &ok);
        QVERIFY(ok);
        // False proves that the first request lasted until now. The change back is logged with the
        // same earlier state.
        QCOMPARE(reply.value(QStringLiteral("was")).toBool(), false);
        QVERIFY(capture->texts().contains(QStringLiteral("level debug switched on (was off)")));
    }

    // One property for each outcome of an injection. The reasons are compared word for word.
    void injectionReport_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("why"); // empty: written
        QTest::newRow("bound") << "zanDbus"
                               << "";
        QTest::newRow("bound too") << "zanScheduler"
                                   << "";
        QTest::newRow("no such service") << "zanTempFile"
                                         << "no such service bound yet";
        QTest::newRow("no setter") << "readOnlyConfig"
                                   << "the property has no setter";
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        QTest::newRow("unregistered type") << "unregistered"
                                           << "wrong type: not a registered meta-type";
#endif
    }
    void injectionReport()
    {
        QFETCH(QString, property);
        QFETCH(QString, why);
        // A second client with a name of its own, so that its report cannot be confused with that
        // of the client injected by init.
        Client another;
        another.setObjectName(QStringLiteral("another"));
        wiring->inject(&another);
        const QJsonArray injections = ask("/injections").value(QStringLiteral("injections")).toArray();
        QVERIFY(injections.size() <= ZanDefaultEmitter::MaxInjectionReports);
        // Newest first.
        const QJsonObject report = injections.first().toObject();
        QCOMPARE(report.value(QStringLiteral("class")).toString(), QStringLiteral("Client"));
        QCOMPARE(report.value(QStringLiteral("name")).toString(), QStringLiteral("another"));
        // A property is either listed as written or under "null" with a reason. Both places are
        // checked, so one that appears in neither or in both fails its row.
        const bool written = report.value(QStringLiteral("written")).toArray().contains(property);
        const QJsonObject null =
            entry(report.value(QStringLiteral("null")).toArray(), QStringLiteral("property"), property);
        QCOMPARE(written, why.isEmpty());
        QCOMPARE(null.value(QStringLiteral("why")).toString(), why);
        // objectName is writable too, but it is no service and must not be reported as one.
        QVERIFY(!report.value(QStringLiteral("written")).toArray().contains(QStringLiteral("objectName")));
    }

    void injectionReportsAreBounded()
    {
        // Goes 20 beyond the limit, on top of the injection done by init, so old reports have to
        // be dropped.
        for (int i = 0; i < ZanDefaultEmitter::MaxInjectionReports + 20; ++i) {
            // Destroyed at the end of each round, while its report is read after the loop. An
            // object without any service property is reported as well.
            QObject plain;
            plain.setObjectName(QString::number(i));
            wiring->inject(&plain);
        }
        const QJsonArray injections = ask("/injections").value(QStringLiteral("injections")).toArray();
        QCOMPARE(injections.size(), int(ZanDefaultEmitter::MaxInjectionReports));
        // The newest report comes first and carries the last index, MaxEntries aside: with i
        // running to the limit + 19, that is the name expected.
        QCOMPARE(injections.first().toObject().value(QStringLiteral("name")).toString(),
                 QString::number(ZanDefaultEmitter::MaxInjectionReports + 19));
    }

    // Without its emitter the diagnostics answers only the liveness probe.
    void emitterGone_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("answered");
        QTest::newRow("health") << "/health" << true;
        QTest::newRow("services") << "/services" << false;
        QTest::newRow("injections") << "/injections" << false;
        QTest::newRow("loggers/set") << "/loggers/set" << false;
    }
    // Builds diagnostics of its own, as the emitter of the fixture is still in use by the wiring.
    void emitterGone()
    {
        QFETCH(QString, path);
        QFETCH(bool, answered);
        QSharedPointer<ZanDiagnostics> orphan;
        {
            // The test holds the emitter in this block alone. The diagnostics must not keep it
            // alive, or the refused rows would be answered.
            const QSharedPointer<ZanDefaultEmitter> own(new ZanDefaultEmitter);
            orphan = ZanDiagnostics::create(own, QStringLiteral("orphan"));
        }
        QVERIFY(orphan);
        // An object that is no emitter yields a null pointer instead of diagnostics that could
        // never answer.
        QVERIFY(!ZanDiagnostics::create(QSharedPointer<QObject>(new QObject), QStringLiteral("no emitter")));
        QJsonObject request{{QStringLiteral("name"), QStringLiteral("probe")}, {QStringLiteral("mask"), 3}};
        QJsonObject reply;
        // Called directly, because with its emitter gone this object has no bus to be reached
        // through.
        QCOMPARE(orphan->invoked(QUrl(QStringLiteral("//zanbase") + path), &request, &reply), answered);
        // Without a place for the reply even /health is refused.
        QCOMPARE(orphan->invoked(QUrl(QStringLiteral("//zanbase") + path), &request, nullptr), false);
    }
};

// Runs the tests under a QCoreApplication: no display is needed, but there is an event loop for
// the retries and for cleanup.
QTEST_GUILESS_MAIN(tst_ZanDiagnostics)

#include "tst_zandiagnostics.moc"
