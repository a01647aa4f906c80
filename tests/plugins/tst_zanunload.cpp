// SPDX-License-Identifier: MIT
// Retired versions of an unloadable plug-in give back what they took: hot deploys soaked with
// "keep-versions" leave the plug-in's mappings and the used blocks of a scratch file system
// where they started, while a plug-in that does not declare itself unloadable stays mapped
// (and keeps its removed files' blocks) as before; a retired version whose class's object the
// library still holds stays mapped, says why, and is unmapped once the object is gone.
#include "fixtures/stressedservice.h"
#include "support/mappings.h"
#include "support/messagecapture.h"
#include "support/restorers.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanStatus.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <optional>

#include <sys/mount.h>

namespace {
constexpr int KeepVersions = 2;
} // namespace

class tst_ZanUnload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        root.reset(new QTemporaryDir);
        QVERIFY(root->isValid());
        scratch = root->filePath(QStringLiteral("scratch"));
        QVERIFY(QDir(root->path()).mkdir(QStringLiteral("scratch")));
        // A file system of its own, when the test may mount one (as root): its used blocks are
        // the deployed files' and nothing else's.
        mounted = mount("tmpfs", QFile::encodeName(scratch).constData(), "tmpfs", 0, "size=256m") == 0;
        for (const char* folder : {"deployed", "hot", "staging"})
            QVERIFY(QDir(scratch).mkdir(QLatin1String(folder)));
        libraryPaths.emplace();
        QCoreApplication::setLibraryPaths(QStringList());
        QCoreApplication::instance()->setProperty("stressedGeneration", 0);
        capture.reset(new MessageCapture(true));
        wiring.reset(new Wiring);
        client.reset(new ServiceClient);
    }
    void cleanup()
    {
        wiring.reset();
        client.reset();
        capture.reset();
        libraryPaths.reset();
        if (mounted)
            QCOMPARE(umount2(QFile::encodeName(scratch).constData(), MNT_DETACH), 0);
        root.reset();
    }

    void soak_data()
    {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<bool>("unloadable");
        QTest::addColumn<int>("deploys");
        QTest::newRow("unloadable") << QStringLiteral(STRESSED_UNLOADABLE) << true << 300;
        // Fewer: each of these keeps its file's blocks.
        QTest::newRow("stays mapped") << QStringLiteral(STRESSED_PLUGIN) << false << 40;
    }
    // Hot deploys held every retired file mapped, and so the blocks of the files that
    // "keep-versions" removed, until the process ended.
    void soak()
    {
        QFETCH(QString, plugin);
        QFETCH(bool, unloadable);
        QFETCH(int, deploys);
        if (!mounted)
            qInfo("no tmpfs could be mounted: used space is the files' blocks, removed ones included");
        wire(plugin);
        // Steady from here: the plain file and the kept stamped versions are on disk.
        deployUntil(KeepVersions);
        QTRY_COMPARE_WITH_TIMEOUT(mappedFiles(deployed()).size(), unloadable ? 1 : KeepVersions + 1,
                                  TestTimeout);
        const qint64 startUsed = used();
        const qint64 fileBytes = QFileInfo(plugin).size();

        deployUntil(KeepVersions + deploys);
        QCOMPARE(QDir(deployed()).entryList(QDir::Files).size(), 1 + KeepVersions);
        if (unloadable) {
            QTRY_COMPARE_WITH_TIMEOUT(mappedFiles(deployed()).size(), 1, TestTimeout);
            // The same files, the same blocks (a folder may keep a block it grew by).
            QVERIFY2(qAbs(used() - startUsed) <= qint64(64) * 1024,
                     qPrintable(QStringLiteral("used %1, at the start %2").arg(used()).arg(startUsed)));
        } else {
            QCOMPARE(mappedFiles(deployed()).size(), KeepVersions + deploys + 1);
            QVERIFY(used() - startUsed >= (deploys - 1) * fileBytes);
        }
    }

    void heldObjectKeepsItsFileMapped_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("keeper");
        QTest::newRow("bus call") << QStringLiteral("//helper/hold")
                                  << QStringLiteral("1 bus subscriber of class Helper");
        QTest::newRow("running job") << QStringLiteral("//helper/job")
                                     << QStringLiteral("1 job of class HelperJob");
    }
    // A retired version whose helper was still in a bus call (or whose job still ran) after its
    // root went was unmapped under it: the helper's code (and its destructor) were gone.
    void heldObjectKeepsItsFileMapped()
    {
        QFETCH(QString, url);
        QFETCH(QString, keeper);
        wire(QStringLiteral(HELPED_PLUGIN));
        QSemaphore entered, release;
        QJsonObject request{{QStringLiteral("entered"), double(quintptr(&entered))},
                            {QStringLiteral("release"), double(quintptr(&release))}};
        bool held = false;
        std::unique_ptr<QThread> caller(QThread::create([&] {
            QJsonObject reply;
            held = ZanDbus::invoke(client->dbus, QUrl(url), &request, &reply);
        }));
        caller->start();
        QVERIFY(entered.tryAcquire(1, TestTimeout));
        deployUntil(1);
        // The first version's root is gone; its helper is still in the call.
        QTRY_VERIFY_WITH_TIMEOUT(
            capture->texts().filter(QStringLiteral("kept mapped: stressed:")).size() == 1, TestTimeout);
        QCOMPARE(capture->texts()
                     .filter(QStringLiteral("kept mapped: stressed:"))
                     .first()
                     .section(QStringLiteral(": "), -1),
                 keeper);
        QCOMPARE(mappedFiles(deployed()).size(), 2);
        const QJsonArray versions = versionsOf(QStringLiteral("stressed"));
        QJsonObject kept;
        for (const QJsonValue& version : versions) {
            if (version.toObject().value(QStringLiteral("name")) == QStringLiteral("stressed"))
                kept = version.toObject();
        }
        QCOMPARE(kept.value(QStringLiteral("kept")).toString(), keeper);
        QVERIFY(kept.value(QStringLiteral("mapped")).toBool());

        release.release();
        QVERIFY(caller->wait(TestTimeout));
        QVERIFY(held);
        QTRY_COMPARE_WITH_TIMEOUT(mappedFiles(deployed()).size(), 1, TestTimeout);
        QVERIFY(!capture->texts().filter(QStringLiteral("] unloaded: stressed")).isEmpty());
    }

    // Unmapping the first version of a plug-in that made its delegate's shared pointer itself
    // ended the process at shutdown, when the emitter let go of that delegate: the function
    // deleting it was in the unmapped file.
    void delegateSharedByThePluginKeepsItsFileMapped()
    {
        wire(QStringLiteral(STRESSED_OWNPOINTER));
        deployUntil(2);
        const QString line = QStringLiteral("kept mapped: stressed: 1 delegate of class ZanContextDelegate "
                                            "(shared by the plug-in's code)");
        QTRY_VERIFY_WITH_TIMEOUT(capture->texts().filter(line).size() == 1, TestTimeout);
        // Later versions only redirect that delegate: they go.
        QTRY_COMPARE_WITH_TIMEOUT(mappedFiles(deployed()).size(), 2, TestTimeout);
    }

private:
    QString deployed() const { return QDir(scratch + QStringLiteral("/deployed")).canonicalPath(); }

    void wire(const QString& plugin)
    {
        QVERIFY(QFile::copy(plugin, scratch + QStringLiteral("/deployed/stressed.dll")));
        source = plugin;
        const QJsonObject loader{{QStringLiteral("deployed"), QString(scratch + QStringLiteral("/deployed"))},
                                 {QStringLiteral("hot-deploy"), QString(scratch + QStringLiteral("/hot"))},
                                 {QStringLiteral("keep-versions"), KeepVersions},
                                 {QStringLiteral("load-list"), QJsonArray{QStringLiteral("stressed")}}};
        wiring->makeConfig(
            QJsonObject{{QStringLiteral("logger"), debugLogger(1)}, {QStringLiteral("loader"), loader}});
        wiring->make(ZanDefaultLogger::TypeName);
        wiring->make(ZanDefaultDbus::TypeName);
        wiring->make(ZanDefaultJobPoolSet::TypeName);
        wiring->make(ZanDefaultLoader::TypeName);
        wiring->inject(client.get());
        QCOMPARE(generation(), 0);
    }
    // Drops new versions, staged beside the folder and renamed in, until `version` serves.
    void deployUntil(int version)
    {
        for (int next = generation() + 1; next <= version; ++next) {
            // The loader stamps a moved file to the millisecond: two moves in one would collide.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            while (QDateTime::currentMSecsSinceEpoch() == now)
                QThread::yieldCurrentThread();
            const QString staged = scratch + QStringLiteral("/staging/stressed.dll");
            QVERIFY(QFile::copy(source, staged));
            QVERIFY(QFile::rename(staged, scratch + QStringLiteral("/hot/stressed.dll")));
            QTRY_COMPARE_WITH_TIMEOUT(generation(), next, TestTimeout);
        }
    }
    int generation()
    {
        QVariant value;
        return ZanContext::load(client->context, value) ? value.toInt() : -1;
    }
    qint64 used() const { return mounted ? usedBytes(scratch) : heldBytes(deployed()); }
    // The family's versions as the loader's status lists them.
    QJsonArray versionsOf(const QString& family)
    {
        auto* delegate = dynamic_cast<ZanDelegate*>(client->loader);
        const QSharedPointer<ZanStatus> loader = delegate ? delegate->target<ZanStatus>() : nullptr;
        const QJsonArray plugins =
            loader ? loader->status().value(QStringLiteral("plugins")).toArray() : QJsonArray();
        for (const QJsonValue& entry : plugins) {
            if (entry.toObject().value(QStringLiteral("library")) == family)
                return entry.toObject().value(QStringLiteral("versions")).toArray();
        }
        return {};
    }

    std::unique_ptr<MessageCapture> capture;
    std::unique_ptr<Wiring> wiring;
    std::unique_ptr<ServiceClient> client;
    QScopedPointer<QTemporaryDir> root;
    QString scratch;
    QString source;
    bool mounted = false;
    std::optional<RestoreLibraryPaths> libraryPaths;
};

QTEST_GUILESS_MAIN(tst_ZanUnload)
#include "tst_zanunload.moc"
