// SPDX-License-Identifier: MIT
// Hot swap under load: callers on many threads use a service through its delegate and through
// the bus while new versions take over, from files dropped into the hot-deploy folder or
// bound through the emitter. No call may fail, no version may be deleted twice or linger,
// and every retired file is unloaded (and unmapped, for a plug-in declared unloadable).
#include "fixtures/stressedservice.h"
#include "minisigner.h"
#include "support/mappings.h"
#include "support/messagecapture.h"
#include "support/restorers.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace {
constexpr int Swaps = 60;
// Time allowed for one swap to be seen; a fault shows as a failed call or a crash, not as time.
constexpr int SwapTimeout = 20000;
// Calls made between two swaps, whatever the number of threads.
constexpr qint64 CallsPerSwap = 200;

} // namespace

// Callers on their own threads, each calling through the delegate and through the bus in
// turn until told to stop; they count calls and failures and keep the slowest call.
class Load
{
public:
    Load(ServiceClient* client, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            std::unique_ptr<QThread> thread(QThread::create([this, client] { run(client); }));
            thread->start();
            this->threads.push_back(std::move(thread));
        }
    }
    ~Load() { stop(); }

    // Waits until the callers have made `count` more calls, so that every swap meets calls
    // however the threads are scheduled.
    bool awaitCalls(qint64 count)
    {
        const qint64 target = calls.load() + count;
        QElapsedTimer timer;
        timer.start();
        while (calls.load() < target) {
            if (timer.hasExpired(SwapTimeout))
                return false;
            QThread::yieldCurrentThread();
        }
        return true;
    }

    void stop()
    {
        stopping.store(true);
        for (const auto& thread : threads)
            thread->wait();
        threads.clear();
    }

    std::atomic<qint64> calls{0};
    std::atomic<qint64> failures{0};
    std::atomic<qint64> slowestNs{0};

private:
    void run(ServiceClient* client)
    {
        const QUrl url(QStringLiteral("//stressed/call"));
        qint64 failed = 0, slowest = 0;
        QElapsedTimer timer;
        while (!stopping.load(std::memory_order_relaxed)) {
            timer.start();
            QVariant value;
            if (!ZanContext::load(client->context, value) || !value.isValid())
                ++failed;
            QJsonObject request, reply;
            if (!ZanDbus::invoke(client->dbus, url, &request, &reply) ||
                !reply.contains(QLatin1String("generation")))
                ++failed;
            slowest = std::max(slowest, timer.nsecsElapsed() / 2);
            calls.fetch_add(2, std::memory_order_relaxed);
        }
        failures += failed;
        qint64 seen = slowestNs.load();
        while (seen < slowest && !slowestNs.compare_exchange_weak(seen, slowest)) {
        }
    }

    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<QThread>> threads;
};

class tst_ZanHotDeployStress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        root.reset(new QTemporaryDir);
        QVERIFY(root->isValid());
        for (const char* folder : {"deployed", "hot", "staging"})
            QVERIFY(QDir(root->path()).mkdir(QLatin1String(folder)));
        libraryPaths.emplace();
        QCoreApplication::setLibraryPaths(QStringList());
        QCoreApplication::instance()->setProperty("stressedGeneration", 0);
        // What the library sets write goes on to the test's output too, debug lines aside.
        capture.reset(new MessageCapture(true));
        deletions.clear();
        wiring.reset(new Wiring);
    }
    void cleanup()
    {
        wiring.reset();
        client.context = nullptr;
        client.dbus = nullptr;
        capture.reset();
        libraryPaths.reset();
        root.reset();
    }

    void hotDeployUnderLoad_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("unloadable");
        QTest::addColumn<bool>("signatures");
        for (const bool unloadable : {false, true}) {
            for (const int threads : {1, 4, 15})
                QTest::addRow("%d%s", threads, unloadable ? " unloadable" : "")
                    << threads << unloadable << false;
        }
        // Each version signed as it is dropped, its signature dropped first, and verified.
        QTest::addRow("4 unloadable signed") << 4 << true << true;
    }
    // A crash here was a root object deleted twice: by the caller thread that released it last
    // and by the file's unload on the loader's thread. A failed bus call was the address holding
    // nobody between the new version's bind and its subscription.
    void hotDeployUnderLoad()
    {
        QFETCH(int, threads);
        QFETCH(bool, unloadable);
        QFETCH(bool, signatures);
        if (signatures && Minisigner::tool().isEmpty())
            QSKIP("the signing tool minisign is not installed");
        const QString plugin =
            unloadable ? QStringLiteral(STRESSED_UNLOADABLE) : QStringLiteral(STRESSED_PLUGIN);
        const QString deployed = root->filePath(QStringLiteral("deployed"));
        QVERIFY(QFile::copy(plugin, deployed + QStringLiteral("/stressed.dll")));
        const Minisigner signing(root->path());
        QJsonObject trust;
        if (signatures) {
            trust =
                QJsonObject{{QStringLiteral("keys"), QJsonArray{signing.makeKey(QStringLiteral("builds"))}},
                            {QStringLiteral("require-signature"), true}};
            QVERIFY(signing.sign(QStringLiteral("builds"), deployed + QStringLiteral("/stressed.dll")));
        }
        wire({{QStringLiteral("deployed"), deployed},
              {QStringLiteral("hot-deploy"), root->filePath(QStringLiteral("hot"))},
              {QStringLiteral("load-list"), QJsonArray{QStringLiteral("stressed")}}},
             trust);
        wiring->inject(&client);
        QCOMPARE(generation(), 0);
        watchCurrent();

        // Staged beside the folder and renamed in, as an installer does; each version is signed
        // on its own, before the calls begin: the signing tool runs as a child process, which a
        // process of many busy threads under the race detector does not always start.
        const auto stagedFile = [&](int version) {
            return root->filePath(QStringLiteral("staging/%1/stressed.dll").arg(version));
        };
        for (int version = 1; version <= Swaps; ++version) {
            QVERIFY(QDir().mkpath(QFileInfo(stagedFile(version)).path()));
            QVERIFY(QFile::copy(plugin, stagedFile(version)));
            if (signatures)
                QVERIFY(signing.sign(QStringLiteral("builds"), stagedFile(version)));
        }
        Load load(&client, threads);
        for (int version = 1; version <= Swaps; ++version) {
            const QString staged = stagedFile(version);
            if (signatures)
                QVERIFY(QFile::rename(staged + QStringLiteral(".minisig"),
                                      root->filePath(QStringLiteral("hot/stressed.dll.minisig"))));
            QVERIFY(QFile::rename(staged, root->filePath(QStringLiteral("hot/stressed.dll"))));
            QTRY_COMPARE_WITH_TIMEOUT(generation(), version, SwapTimeout);
            watchCurrent();
            QVERIFY(load.awaitCalls(CallsPerSwap));
        }
        load.stop();
        report("hot deploy", load);
        QCOMPARE(load.failures.load(), qint64(0));
        if (signatures)
            QCOMPARE(capture->texts()
                         .filter(QStringLiteral("] loaded: stressed."))
                         .filter(QStringLiteral("(signed with"))
                         .size(),
                     Swaps);

        // Every retired version is deleted once and its file unloaded; the current one lives.
        // An unloadable plug-in's retired files are unmapped; the others' stay mapped.
        QTRY_COMPARE_WITH_TIMEOUT(unloadedLines(), Swaps, SwapTimeout);
        QCOMPARE(mappedFiles(QDir(deployed).canonicalPath()).size(), unloadable ? 1 : Swaps + 1);
        {
            QMutexLocker locker(&deletionsMutex);
            QCOMPARE(deletions.size(), Swaps);
            for (int version = 0; version < Swaps; ++version)
                QCOMPARE(deletions.value(version), 1);
        }
        wiring->shutdown();
        QMutexLocker locker(&deletionsMutex);
        QCOMPARE(deletions.value(Swaps), 1);
    }
    void emitterSwapUnderLoad_data()
    {
        QTest::addColumn<int>("threads");
        for (const int threads : {1, 4, 15})
            QTest::addRow("%d", threads) << threads;
    }
    void emitterSwapUnderLoad()
    {
        QFETCH(int, threads);
        wire(QJsonObject());
        wiring->inject(new StressedService(0));
        wiring->inject(&client);
        QCOMPARE(generation(), 0);
        watchCurrent();

        Load load(&client, threads);
        for (int version = 1; version <= Swaps; ++version) {
            wiring->inject(new StressedService(version));
            QCOMPARE(generation(), version);
            watchCurrent();
            QVERIFY(load.awaitCalls(CallsPerSwap));
        }
        load.stop();
        report("emitter swap", load);
        QCOMPARE(load.failures.load(), qint64(0));

        QMutexLocker locker(&deletionsMutex);
        QCOMPARE(deletions.size(), Swaps);
        for (int version = 0; version < Swaps; ++version)
            QCOMPARE(deletions.value(version), 1);
    }

private:
    // Wires configuration, logger and bus, plus the loader when `loader` is given (and the
    // "trust" section when given). The client
    // is injected once the service it calls is bound.
    void wire(const QJsonObject& loader, const QJsonObject& trust = QJsonObject())
    {
        QJsonObject configuration{{QStringLiteral("logger"), debugLogger(1)}};
        if (!loader.isEmpty())
            configuration.insert(QStringLiteral("loader"), loader);
        if (!trust.isEmpty())
            configuration.insert(QStringLiteral("trust"), trust);
        wiring->makeConfig(configuration);
        wiring->make(ZanDefaultLogger::TypeName);
        wiring->make(ZanDefaultDbus::TypeName);
        if (!loader.isEmpty())
            wiring->make(ZanDefaultLoader::TypeName);
    }
    // The "unloaded:" lines of the library sets, written through the default logger.
    int unloadedLines() const
    {
        return capture->texts().filter(QStringLiteral("] unloaded: stressed")).size();
    }
    int generation()
    {
        QVariant value;
        return ZanContext::load(client.context, value) ? value.toInt() : -1;
    }
    // Records the current service object's deletions, which must happen exactly once.
    void watchCurrent()
    {
        auto* delegate = dynamic_cast<ZanDelegate*>(client.context);
        QVERIFY(delegate);
        const QSharedPointer<QObject> current = delegate->target<QObject>();
        QVERIFY(current);
        const int generation = current->property("generation").toInt();
        // Runs on whichever thread deletes the object.
        connect(
            current.data(), &QObject::destroyed, current.data(),
            [this, generation] {
                QMutexLocker locker(&deletionsMutex);
                ++deletions[generation];
            },
            Qt::DirectConnection);
    }
    void report(const char* what, const Load& load) const
    {
        qInfo("%s with %s calling threads: %lld calls, %d swaps, slowest call %.3f ms", what,
              QTest::currentDataTag(), static_cast<long long>(load.calls.load()), Swaps,
              load.slowestNs.load() / 1e6);
    }

    std::unique_ptr<MessageCapture> capture;
    std::unique_ptr<Wiring> wiring;
    ServiceClient client;
    QScopedPointer<QTemporaryDir> root;
    std::optional<RestoreLibraryPaths> libraryPaths;
    QMutex deletionsMutex;
    QHash<int, int> deletions;
};

QTEST_GUILESS_MAIN(tst_ZanHotDeployStress)
#include "tst_zanhotdeploystress.moc"
