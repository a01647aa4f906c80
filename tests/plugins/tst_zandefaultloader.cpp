// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/restorers.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include "../../src/plugins/zandefaultloader_p.h"
#include "cutfiles.h"

#include <zanbase/ZanContext.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanLibrary.h>
#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanLoaderDelegate.h>
#include <zanbase/ZanObject.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

#include <memory>
#include <optional>

// Why a move into the deployed folder fails; each holds for root too.
enum class MoveFault
{
    // These values pick both the sabotage and the repair in failedMoveRetriedUntilItWorks(): the
    // deployed folder is removed, replaced by an empty file of the same name, or already holds a
    // file whose long name leaves no room for a stamp.
    FolderMissing,
    FolderIsAFile,
    StampedNameTooLong
};
// The data table keeps its cells as QVariant, so the enum has to be a declared metatype before
// addColumn<MoveFault>() and QFETCH can use it.
Q_DECLARE_METATYPE(MoveFault)

// A plug-in file put in place: dropped into the hot-deploy folder, or already in the deployed
// folder at the first start (`zone` and `at` unused then). `fixture` is the build of the
// versioned plug-in ("v1" or "v2"), `zone` the TZ the host runs under, `at` the UTC time
// (milliseconds since the epoch) its clock shows, 0 for the real clock. A drop that does not
// serve keeps its plain name and loads before the stamped versions at the next start.
struct Deploy
{
    QString name;
    QString fixture;
    QByteArray zone;
    qint64 at;
    bool serves = true;
};
using Deploys = QVector<Deploy>;
Q_DECLARE_METATYPE(Deploys)

namespace {
qint64 fakeNow = 0;
qint64 fakeClock()
{
    return fakeNow;
}
qint64 utc(const char* when)
{
    QDateTime at = QDateTime::fromString(QLatin1String(when), Qt::ISODate);
    at.setTimeSpec(Qt::UTC);
    return at.toMSecsSinceEpoch();
}
} // namespace

class tst_ZanDefaultLoader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Stamps are UTC: a zone away from UTC (and off the hour) tells local time from UTC.
        qputenv("TZ", "ZAN-05:30");
        tzset();
    }
    void init()
    {
        log.reset(new MessageCapture);
        wiring.reset(new Wiring);
        host.loader = nullptr;
        host.context = nullptr;
        root.reset(new QTemporaryDir);
        QVERIFY(root->isValid());
        for (const char* folder : {"deployed", "hot", "staging", "lib"})
            QVERIFY(QDir(root->path()).mkdir(QLatin1String(folder)));
        libraryPaths.emplace();
        QCoreApplication::setLibraryPaths(QStringList());
        pathVariable.emplace("PATH");
        currentDirectory.emplace();
    }
    void cleanup()
    {
        wiring.reset();
        log.reset();
        libraryPaths.reset();
        pathVariable.reset();
        currentDirectory.reset();
    }

    // Loader service and its configuration.
    void nullLoaderAndUnknownFamily()
    {
        // Both static entry points must answer a null loader with a null library. This is checked
        // before start(), so no service is involved.
        QVERIFY(!ZanLoader::load(nullptr, QStringLiteral("foo")));
        QVERIFY(!ZanLoader::loaded(nullptr, QStringLiteral("foo")));
        start(hotDeploySection());
        QVERIFY(host.loader);
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        QVERIFY(log->lines().filter(QStringLiteral("warning")).isEmpty());
    }
    void unusableSection_data()
    {
        // Every row is a configuration whose "loader" value is not a JSON object. Leaving the key
        // out must end in the same warning as giving it a wrong type.
        QTest::addColumn<QJsonObject>("configuration");
        QTest::newRow("no loader section") << QJsonObject();
        QTest::newRow("array") << QJsonObject{{QStringLiteral("loader"), QJsonArray()}};
        QTest::newRow("string") << QJsonObject{{QStringLiteral("loader"), QStringLiteral("deployed")}};
        QTest::newRow("null") << QJsonObject{{QStringLiteral("loader"), QJsonValue()}};
    }
    void unusableSection()
    {
        QFETCH(QJsonObject, configuration);
        // foo.dll goes into a folder that only the library path names, so loading it at the end
        // cannot depend on the section that was refused.
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("lib/foo.dll"))));
        QCoreApplication::addLibraryPath(path(QStringLiteral("lib")));
        start(configuration);
        // The whole log is compared, not a filtered part: the refusal is reported exactly once and
        // nothing else is written.
        QCOMPARE(log->lines(), QStringList(QStringLiteral(
                                   "warning: Can't parse loader configuration (json object required)")));
        // Plug-ins are still found through the library paths.
        QVERIFY(ZanLoader::load(host.loader, QStringLiteral("foo")));
    }
    void appliesSection_data()
    {
        QTest::addColumn<QByteArray>("oldPath");
        // An empty PATH must not leave a trailing separator behind, because on Unix an empty
        // element of PATH means the current directory.
        QTest::newRow("PATH empty") << QByteArray();
        QTest::newRow("PATH set") << QByteArray("/usr/bin");
    }
    void appliesSection()
    {
        QFETCH(QByteArray, oldPath);
        // Relative folder names are taken from the application's folder, not the current one.
        QTemporaryDir application(QCoreApplication::applicationDirPath() + QStringLiteral("/loader-XXXXXX"));
        QVERIFY(application.isValid());
        const QDir base(application.path());
        for (const char* folder : {"d", "h", "l", "b1", "b2"})
            QVERIFY(base.mkdir(QLatin1String(folder)));
        // Gives something like "loader-AbCdEf/", which exists below the application's folder but
        // not below the temporary root. With the current directory moved to that root further
        // down, a name resolved against it would lead nowhere.
        const QString relative = QFileInfo(application.path()).fileName() + QLatin1Char('/');
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), base.filePath(QStringLiteral("d/foo.dll"))));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), base.filePath(QStringLiteral("l/bar.dll"))));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), base.filePath(QStringLiteral("h/baz.dll"))));
        // PATH has to be set before start(), since the loader extends the value it finds when its
        // section is applied.
        qputenv("PATH", oldPath);
        QDir::setCurrent(root->path());

        // Each array mixes usable entries with ones to be passed over: a folder that does not
        // exist, an empty string, a number. The test ends by checking that none of them causes a
        // warning. foo comes from the deployed folder, bar from the added library path, and baz is
        // on no list at all.
        const QJsonObject section{
            {QStringLiteral("deployed"), QString(relative + QStringLiteral("d"))},
            {QStringLiteral("hot-deploy"), QString(relative + QStringLiteral("h"))},
            {QStringLiteral("add-library-path"),
             QJsonArray{QString(relative + QStringLiteral("l")),
                        QString(relative + QStringLiteral("missing")), 7, QString()}},
            {QStringLiteral("add-path"), QJsonArray{QString(relative + QStringLiteral("b1")), QString(),
                                                    QString(relative + QStringLiteral("missing")),
                                                    QString(relative + QStringLiteral("b2"))}},
            {QStringLiteral("load-list"),
             QJsonArray{QStringLiteral("foo"), QString(), 3, QStringLiteral("bar")}}};
        start(loaderSection(section));

        // New folders come before the old value, in the order listed: with "/usr/bin" on Linux the
        // result is "<base>/b1:<base>/b2:/usr/bin", and with an empty PATH it is just
        // "<base>/b1:<base>/b2".
        QString expected =
            base.filePath(QStringLiteral("b1")) + QDir::listSeparator() + base.filePath(QStringLiteral("b2"));
        if (!oldPath.isEmpty())
            expected += QDir::listSeparator() + QString::fromLocal8Bit(oldPath);
        QCOMPARE(QString::fromLocal8Bit(qgetenv("PATH")), expected);
        const QStringList paths = QCoreApplication::libraryPaths();
        QVERIFY(paths.contains(base.filePath(QStringLiteral("d"))));
        QVERIFY(paths.contains(base.filePath(QStringLiteral("l"))));
        // init() emptied the list, so exactly the deployed folder and "l" may be on it: the
        // missing, numeric and empty entries were dropped, and the hot-deploy folder is not
        // searched.
        QCOMPARE(paths.size(), 2);

        // All three roots bind the same interface, so each takes it over from the one before:
        // the reports show what was loaded.
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")),
                 QStringList({QStringLiteral("[1] loaded: foo"), QStringLiteral("[1] loaded: bar"),
                              QStringLiteral("[1] loaded: baz")}));
        // The file waiting in the hot-deploy folder was deployed when the section was applied.
        QVERIFY(QFile::exists(base.filePath(QStringLiteral("d/baz.dll"))));
        QVERIFY(QDir(base.filePath(QStringLiteral("h"))).isEmpty());
        QVERIFY(log->lines().filter(QStringLiteral("warning")).isEmpty());
    }
    // Also: a library set made before a deployed folder exists never lists versions in the
    // current directory.
    void missingDeployedFolderDisablesListAndHotDeploy()
    {
        // foo can be reached through the library path, so the fact that it is not loaded after
        // start() shows that the load list was skipped, not that the file was missing.
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("lib/foo.dll"))));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("hot/baz.dll"))));
        QVERIFY(
            copy(QStringLiteral(VERSIONED_V2), path(QStringLiteral("staging/foo.20240101-080000000.dll"))));
        QCoreApplication::addLibraryPath(path(QStringLiteral("lib")));
        // An empty folder name means the current directory to QDir. The stamped v2 file waiting
        // there would be taken as a version of foo if the loader listed versions with no deployed
        // folder set.
        QDir::setCurrent(path(QStringLiteral("staging")));

        start(loaderSection({{QStringLiteral("deployed"), path(QStringLiteral("missing"))},
                             {QStringLiteral("hot-deploy"), path(QStringLiteral("hot"))},
                             {QStringLiteral("load-list"), QJsonArray{QStringLiteral("foo")}}}));
        // Both features are off: the load list did not run, and baz.dll stays where it was in the
        // hot-deploy folder.
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        QCOMPARE(hotFiles(), QStringList(QStringLiteral("baz.dll")));

        // An explicit load still works without a deployed folder. The report names plain "foo", so
        // the copy in lib was used and not the stamped file in the current directory.
        QVERIFY(ZanLoader::load(host.loader, QStringLiteral("foo")));
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")),
                 QStringList(QStringLiteral("[1] loaded: foo")));
    }
    // Regression guard: watching the deployed folder itself stamped and reloaded its files
    // without end.
    void hotDeployFolderIsNotTheDeployedFolder()
    {
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("deployed/foo.dll"))));
        start(loaderSection({{QStringLiteral("deployed"), path(QStringLiteral("deployed"))},
                             {QStringLiteral("hot-deploy"), path(QStringLiteral("deployed"))},
                             {QStringLiteral("load-list"), QJsonArray{QStringLiteral("foo")}}}));
        QVERIFY(ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        // Copies straight into the folder that both settings name. If it were watched, this would
        // be the change that starts the stamping; processEvents() gives a pending notification the
        // chance to arrive.
        QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V2), path(QStringLiteral("deployed/bar.dll"))));
        QCoreApplication::processEvents();
        // entryList() sorts by name, so bar comes before foo. Exactly these two plain names may be
        // there: a stamped third file would mean the loader had handled the folder as a hot-deploy
        // folder.
        QCOMPARE(QDir(path(QStringLiteral("deployed"))).entryList(QDir::Files),
                 QStringList({QStringLiteral("bar.dll"), QStringLiteral("foo.dll")}));
        QVERIFY(log->linesStartingWith(QStringLiteral("[2]")).isEmpty());
    }
    // Loads of one family from several threads at once get the one library, loaded once.
    void concurrentLoads()
    {
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("deployed/foo.dll"))));
        start(hotDeploySection());
        const int count = 4;
        // ready counts the threads that have started, go holds them at the gate, and done counts
        // those whose load has returned. Releasing all four permits together makes the calls to
        // load() overlap as closely as possible.
        QSemaphore ready;
        QSemaphore go;
        QSemaphore done;
        QVector<QSharedPointer<ZanLibrary>> results(count);
        QVector<QThread*> threads;
        for (int i = 0; i < count; ++i) {
            threads.append(QThread::create([&, i] {
                ready.release();
                go.acquire();
                // Each thread writes only its own element. The vector gets its full size before
                // the threads start and shares its data with no copy, so operator[] neither
                // reallocates nor detaches while they run.
                results[i] = ZanLoader::load(host.loader, QStringLiteral("foo"));
                done.release();
            }));
            threads.last()->start();
        }
        QVERIFY(ready.tryAcquire(count, TestTimeout));
        go.release(count);
        QVERIFY(done.tryAcquire(count, TestTimeout));
        // QThread::create() hands the thread to the caller, and a QThread may be deleted only
        // after it has finished, hence the wait before each delete.
        for (QThread* thread : threads) {
            QVERIFY(thread->wait(TestTimeout));
            delete thread;
        }
        // Four null results would be equal too, so the first one must be checked for null before
        // counting how many are the same pointer.
        QVERIFY(results.first());
        QCOMPARE(results.count(results.first()), count);
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")),
                 QStringList(QStringLiteral("[1] loaded: foo")));
    }
    void writesOnlyOnce()
    {
        QObject* loader = start(hotDeploySection());
        QVERIFY(host.logger);
        QVERIFY(host.emitter);
        // The services that start() wired in can be read back from the loader, but the
        // configuration cannot: its property reads null.
        QCOMPARE(loader->property("zanLogger").value<ZanLogger*>(), host.logger);
        QCOMPARE(loader->property("zanEmitter").value<ZanEmitter*>(), host.emitter);
        QVERIFY(!loader->property("zanConfig").value<ZanConfig*>());

        // A second configuration applies nothing; a second emitter gets no delegate.
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("deployed/foo.dll"))));
        // foo.dll is in the deployed folder, so applying this load list would load it.
        // setProperty() returns true for any writable property that accepts the type and says
        // nothing about whether the loader used the value; only the check with loaded() does.
        ZanDefaultConfig other(
            loaderSection({{QStringLiteral("load-list"), QJsonArray{QStringLiteral("foo")}}}));
        QVERIFY(loader->setProperty("zanConfig", QVariant::fromValue<ZanConfig*>(&other)));
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        ZanDefaultEmitter second;
        QVERIFY(loader->setProperty("zanEmitter", QVariant::fromValue<ZanEmitter*>(&second)));
        QCOMPARE(loader->property("zanEmitter").value<ZanEmitter*>(), host.emitter);
        // A client injected through the second emitter must come away without a loader, which
        // shows that the loader registered with the first emitter alone. second and other are
        // locals that end before cleanup() takes the wiring down.
        ServiceClient secondHost;
        ZanEmitter::inject(&second, &secondHost);
        QVERIFY(!secondHost.loader);
    }

    // Hot deploy.
    void roadOfAPlugin()
    {
        const QString hot = path(QStringLiteral("hot"));
        start(hotDeploySection());
        drop(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QTRY_VERIFY(ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        QVERIFY(QFile::exists(path(QStringLiteral("deployed/foo.dll"))));
        QVERIFY(hotFiles().isEmpty());
        // Applying the section, the drop and the move out of the folder each run the slot.
        QTRY_VERIFY(log->lines().count(QStringLiteral("[2] hot-deploy folder changed: ") + hot) >= 3);

        ZanEmitter::inject(wiring->emitter.data(), &host);
        QVERIFY(host.context);
        QCOMPARE(answer(), QStringLiteral("v1"));
        QPointer<ZanObject> oldRoot =
            QSharedPointer<ZanObject>(*ZanLoader::loaded(host.loader, QStringLiteral("foo"))).data();
        QVERIFY(oldRoot);
        QSignalSpy destroyed(oldRoot.data(), &QObject::destroyed);

        // The same name again: a stamped copy takes the interface over from the old version,
        // whose root object is released and whose file is unloaded.
        drop(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.dll"));
        QTRY_COMPARE(answer(), QStringLiteral("v2"));
        QCOMPARE(destroyed.count(), 1);
        QTRY_VERIFY(log->lines().contains(QStringLiteral("[1] unloaded: foo")));
        QVERIFY(hotFiles().isEmpty());
        const QStringList deployed = QDir(path(QStringLiteral("deployed"))).entryList(QDir::Files);
        const QStringList stamped =
            deployed.filter(QRegularExpression(QStringLiteral("^foo\\.\\d{8}-\\d{9}\\.dll$")));
        QCOMPARE(deployed.size(), 2);
        QVERIFY(deployed.contains(QStringLiteral("foo.dll")));
        QCOMPARE(stamped.size(), 1);
        // The stamp is UTC, not the local time.
        QDateTime stampedAt =
            QDateTime::fromString(stamped.first().mid(4, 18), QStringLiteral("yyyyMMdd-hhmmsszzz"));
        stampedAt.setTimeSpec(Qt::UTC);
        QVERIFY2(qAbs(stampedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60, qPrintable(stamped.first()));

        QSharedPointer<ZanObject> newest = *ZanLoader::loaded(host.loader, QStringLiteral("foo"));
        QVERIFY(newest);
        QCOMPARE(newest->property("version").toString(), QStringLiteral("v2"));
        QCOMPARE(ZanLoader::loaded(host.loader, QStringLiteral("foo")),
                 ZanLoader::loaded(host.loader, QFileInfo(stamped.first()).completeBaseName()));
        QVERIFY(log->lines().filter(QStringLiteral("warning")).isEmpty());
    }
    void symbolicLinksAndSuffixCase()
    {
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("deployed/Foo.DLL"))));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("hot/Foo.DLL"))));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("staging/bar.dll"))));
        QVERIFY(QFile::link(path(QStringLiteral("staging/bar.dll")), path(QStringLiteral("hot/bar.dll"))));
        start(hotDeploySection());

        QCOMPARE(hotFiles(), QStringList(QStringLiteral("bar.dll")));
        QVERIFY(QFileInfo(path(QStringLiteral("hot/bar.dll"))).isSymLink());
        const QStringList deployed = QDir(path(QStringLiteral("deployed"))).entryList(QDir::Files);
        QCOMPARE(deployed.size(), 2);
        QVERIFY(deployed.contains(QStringLiteral("Foo.DLL")));
        QCOMPARE(deployed.filter(QRegularExpression(QStringLiteral("^Foo\\.\\d{8}-\\d{9}\\.DLL$"))).size(),
                 1);
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("bar")));
    }
    // `reason` is what the report must say after the library name; empty where Qt's own error
    // text is reported.
    void brokenFilesMovedAndReported_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        const auto contentOf = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray complete = contentOf(QStringLiteral(VERSIONED_V1));
        QTest::newRow("not a plug-in") << QByteArray("this is no plug-in\n") << QString();
        if (cutFilesTold)
            QTest::newRow("truncated plug-in") << complete.left(complete.size() / 2) << QString();
        QTest::newRow("root is not a ZanObject")
            << contentOf(QStringLiteral(PLAIN_ROOT))
            << QStringLiteral("its root object is a PlainRoot; a ZanObject was expected");
        // Regression: the exception went out of the event loop and ended the host.
        QTest::newRow("root constructor throws a std::exception")
            << contentOf(QStringLiteral(THROWING_ROOT_STD))
            << QStringLiteral("its root object's constructor threw: root refuses to start");
        QTest::newRow("root constructor throws something else")
            << contentOf(QStringLiteral(THROWING_ROOT_OTHER))
            << QStringLiteral("its root object's constructor threw an exception that is no std::exception");
    }
    // A file that never shows plug-in metadata is taken once it has stopped changing: it is
    // moved like any other and its load failure is reported. The loader goes on deploying.
    void brokenFilesMovedAndReported()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        start(hotDeploySection());
        QFile file(path(QStringLiteral("staging/x.dll")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        QVERIFY(QFile::rename(file.fileName(), path(QStringLiteral("hot/x.dll"))));

        QTRY_VERIFY(QFile::exists(path(QStringLiteral("deployed/x.dll"))));
        QVERIFY(hotFiles().isEmpty());
        const QStringList failures = log->linesStartingWith(QStringLiteral("warning: failed to load x: "));
        QCOMPARE(failures.size(), 1);
        if (!reason.isEmpty())
            QCOMPARE(failures.first(), QStringLiteral("warning: failed to load x: ") + reason);
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("x")));

        drop(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QTRY_VERIFY(ZanLoader::loaded(host.loader, QStringLiteral("foo")));
    }
    void loadListFailuresReported_data() { brokenFilesMovedAndReported_data(); }
    // A library of the load list that fails is reported once and the list goes on.
    void loadListFailuresReported()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QFile file(path(QStringLiteral("deployed/x.dll")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("deployed/foo.dll"))));

        QJsonObject section = hotDeploySection().value(QStringLiteral("loader")).toObject();
        section.insert(QStringLiteral("load-list"), QJsonArray{QStringLiteral("x"), QStringLiteral("foo")});
        start(loaderSection(section));
        const QStringList failures = log->linesStartingWith(QStringLiteral("warning: failed to load x: "));
        QCOMPARE(failures.size(), 1);
        if (!reason.isEmpty())
            QCOMPARE(failures.first(), QStringLiteral("warning: failed to load x: ") + reason);
        QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("x")));
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")),
                 QStringList(QStringLiteral("[1] loaded: foo")));
        QVERIFY(ZanLoader::loaded(host.loader, QStringLiteral("foo")));
    }
    void renameFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("target");
        // The deployed folder is gone when the file arrives.
        QTest::newRow("plain name") << QStringLiteral("foo.dll")
                                    << QRegularExpression::escape(QStringLiteral("/foo.dll"));
        // Taken name: the stamped name is longer than a file name may be.
        const QString longBase(240, QLatin1Char('a'));
        QTest::newRow("stamped name")
            << longBase + QStringLiteral(".dll") << QStringLiteral("/%1\\.\\d{8}-\\d{9}\\.dll").arg(longBase);
    }
    void renameFailures()
    {
        QFETCH(QString, name);
        QFETCH(QString, target);
        const QString deployed = path(QStringLiteral("deployed"));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), deployed + QLatin1Char('/') + name));
        start(hotDeploySection());
        if (name == QLatin1String("foo.dll"))
            QVERIFY(QDir(deployed).removeRecursively());

        drop(QStringLiteral(VERSIONED_V1), name);
        const QString source = path(QStringLiteral("hot/") + name);
        const QRegularExpression expected(
            QStringLiteral("^warning: failed to rename %1 to %2%3$")
                .arg(QRegularExpression::escape(source), QRegularExpression::escape(deployed), target));
        QTRY_COMPARE(log->lines().filter(expected).size(), 1);
        QCOMPARE(hotFiles(), QStringList(name));
        QVERIFY(log->linesStartingWith(QStringLiteral("[1] loaded")).isEmpty());
    }
    // A plug-in written into the folder in chunks, with pauses, is deployed once, complete,
    // after its last write, never half-written.
    void chunkedWriteDeployedOnceComplete_data()
    {
        QTest::addColumn<QList<int>>("cuts");
        QTest::addColumn<int>("pause");
        // Cuts are in thousandths of the file (a negative one is a byte offset).
        QTest::newRow("five equal chunks") << QList<int>{200, 400, 600, 800} << 250;
        // Qt 6 keeps the metadata near the start: a file cut there already shows it.
        QTest::newRow("first 4 KiB long before the rest") << QList<int>{-4096} << 700;
    }
    void chunkedWriteDeployedOnceComplete()
    {
        if (!cutFilesTold)
            QSKIP("this build takes a file whose metadata shows, whole or not");
        QFETCH(QList<int>, cuts);
        QFETCH(int, pause);
        QFile plugin(QStringLiteral(VERSIONED_V1));
        QVERIFY(plugin.open(QIODevice::ReadOnly));
        const QByteArray content = plugin.readAll();
        start(hotDeploySection());

        const QString target = path(QStringLiteral("hot/foo.dll"));
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly));
        int written = 0;
        for (const int cut : qAsConst(cuts)) {
            const int end = cut < 0 ? -cut : int(qint64(content.size()) * cut / 1000);
            QVERIFY(out.write(content.mid(written, end - written)) > 0);
            QVERIFY(out.flush());
            written = end;
            QTest::qWait(pause);
            QVERIFY(QFile::exists(target));
            QVERIFY(!QFile::exists(path(QStringLiteral("deployed/foo.dll"))));
            QVERIFY(!ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        }
        QVERIFY(out.write(content.mid(written)) > 0);
        out.close();

        QTRY_VERIFY(ZanLoader::loaded(host.loader, QStringLiteral("foo")));
        QCOMPARE(QFileInfo(path(QStringLiteral("deployed/foo.dll"))).size(), qint64(content.size()));
        QVERIFY(hotFiles().isEmpty());
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")),
                 QStringList(QStringLiteral("[1] loaded: foo")));
        QVERIFY(log->lines().filter(QStringLiteral("failed")).isEmpty());
    }
    void folderRemovedAndMadeAgain_data()
    {
        QTest::addColumn<QString>("hotName");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<bool>("seenGone");
        QTest::addColumn<bool>("comesBackFull");
        QTest::newRow("removed, then made again")
            << QStringLiteral("hot") << QStringLiteral("hot") << true << false;
        QTest::newRow("removed and made again at once")
            << QStringLiteral("hot") << QStringLiteral("hot") << false << false;
        QTest::newRow("comes back holding a plug-in")
            << QStringLiteral("hot") << QStringLiteral("hot") << true << true;
        // Nothing watched signals when the parent is made again: the slow timer finds the folder.
        QTest::newRow("removed with its parent")
            << QStringLiteral("outer/hot") << QStringLiteral("outer") << true << false;
    }
    // Regression guard: a hot-deploy folder removed and made again was never watched again, and
    // plug-ins dropped into it stayed there, silently.
    void folderRemovedAndMadeAgain()
    {
        QFETCH(QString, hotName);
        QFETCH(QString, removed);
        QFETCH(bool, seenGone);
        QFETCH(bool, comesBackFull);
        const QString hot = path(hotName);
        QVERIFY(QDir().mkpath(hot));
        start(loaderSection({{QStringLiteral("deployed"), path(QStringLiteral("deployed"))},
                             {QStringLiteral("hot-deploy"), hot}}));
        const QString gone = QStringLiteral("warning: hot-deploy folder gone: ") + hot;
        const QString back = QStringLiteral("warning: hot-deploy folder back: ") + hot;

        QVERIFY(QDir(path(removed)).removeRecursively());
        if (seenGone)
            QTRY_COMPARE(log->lines().count(gone), 1);
        if (comesBackFull) {
            const QString made = path(QStringLiteral("staging/made"));
            QVERIFY(QDir().mkpath(made));
            QVERIFY(copy(QStringLiteral(VERSIONED_V1), made + QStringLiteral("/foo.dll")));
            QVERIFY(QFile::rename(made, hot));
        } else {
            QVERIFY(QDir().mkpath(hot));
            QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("staging/foo.dll"))));
            QVERIFY(QFile::rename(path(QStringLiteral("staging/foo.dll")), hot + QStringLiteral("/foo.dll")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(ZanLoader::loaded(host.loader, QStringLiteral("foo")), TestTimeout);
        QVERIFY(QFile::exists(path(QStringLiteral("deployed/foo.dll"))));
        QVERIFY(QDir(hot).isEmpty());

        // Watched again, not just looked at once: the next drop is deployed as well.
        QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V2), path(QStringLiteral("staging/foo.dll"))));
        QVERIFY(QFile::rename(path(QStringLiteral("staging/foo.dll")), hot + QStringLiteral("/foo.dll")));
        QTRY_COMPARE(QDir(path(QStringLiteral("deployed"))).entryList(QDir::Files).size(), 2);
        QVERIFY(QDir(hot).isEmpty());
        QCOMPARE(log->lines().filter(QStringLiteral("warning")), QStringList({gone, back}));
    }
    void failedMoveRetriedUntilItWorks_data()
    {
        QTest::addColumn<MoveFault>("fault");
        QTest::addColumn<QString>("name");
        QTest::newRow("deployed folder missing") << MoveFault::FolderMissing << QStringLiteral("foo.dll");
        QTest::newRow("deployed folder is a file") << MoveFault::FolderIsAFile << QStringLiteral("foo.dll");
        // Taken name: the stamped name is longer than a file name may be, until the name is free.
        QTest::newRow("stamped name too long")
            << MoveFault::StampedNameTooLong << QString(240, QLatin1Char('a')) + QStringLiteral(".dll");
    }
    // Regression guard: a failed move was tried again only when something else changed the
    // hot-deploy folder, and reported at every try. Nothing touches that folder here once the
    // file is in it: only the back-off can move it.
    void failedMoveRetriedUntilItWorks()
    {
        QFETCH(MoveFault, fault);
        QFETCH(QString, name);
        // Away from the hot-deploy folder's parent, whose changes are watched.
        const QString deployed = path(QStringLiteral("store/deployed"));
        const QString target = deployed + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(deployed));
        if (fault == MoveFault::StampedNameTooLong)
            QVERIFY(copy(QStringLiteral(VERSIONED_V1), target));
        start(loaderSection({{QStringLiteral("deployed"), deployed},
                             {QStringLiteral("hot-deploy"), path(QStringLiteral("hot"))}}));
        if (fault != MoveFault::StampedNameTooLong)
            QVERIFY(QDir(deployed).removeRecursively());
        if (fault == MoveFault::FolderIsAFile) {
            QFile file(deployed);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
        }

        drop(QStringLiteral(VERSIONED_V1), name);
        const QString source = path(QStringLiteral("hot/") + name);
        const QString failure = QStringLiteral("warning: failed to rename %1 to ").arg(source);
        QTRY_COMPARE(log->linesStartingWith(failure).size(), 1);
        // Not a synchronisation: lets the back-off fail twice more (after 100 and 200 ms).
        QTest::qWait(400);
        QCOMPARE(hotFiles(), QStringList(name));

        if (fault == MoveFault::StampedNameTooLong) {
            QVERIFY(QFile::remove(target));
        } else {
            if (fault == MoveFault::FolderIsAFile)
                QVERIFY(QFile::remove(deployed));
            QVERIFY(QDir().mkpath(deployed));
        }
        QTRY_VERIFY_WITH_TIMEOUT(ZanLoader::loaded(host.loader, QFileInfo(name).completeBaseName()),
                                 TestTimeout);
        QVERIFY(QFile::exists(target));
        QVERIFY(hotFiles().isEmpty());

        const QStringList lines = log->lines();
        QCOMPARE(log->linesStartingWith(failure).size(), 1);
        const QRegularExpression recovered(
            QStringLiteral("^warning: renamed %1 to %2 after (\\d+) failed attempts$")
                .arg(QRegularExpression::escape(source), QRegularExpression::escape(target)));
        const QStringList recoveries = lines.filter(recovered);
        QCOMPARE(recoveries.size(), 1);
        QVERIFY2(recovered.match(recoveries.first()).captured(1).toInt() >= 2,
                 qPrintable(recoveries.first()));
        // The file moved with no change of the folder in between.
        const int from = lines.indexOf(log->linesStartingWith(failure).first());
        const int to = lines.indexOf(recoveries.first());
        QVERIFY(from < to);
        QVERIFY(lines.mid(from, to - from).filter(QStringLiteral("hot-deploy folder changed")).isEmpty());
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("warning")).size(), 2);
    }
    void keepVersions_data()
    {
        QTest::addColumn<QJsonValue>("keep");
        QTest::addColumn<int>("later");
        QTest::addColumn<int>("stamped");
        QTest::addColumn<bool>("warned");
        const int same = -2; // not changed while the loader runs
        QTest::newRow("absent: every version stays")
            << QJsonValue(QJsonValue::Undefined) << same << 3 << false;
        QTest::newRow("0: only the loaded one") << QJsonValue(0) << same << 1 << false;
        QTest::newRow("1: only the loaded one") << QJsonValue(1) << same << 1 << false;
        QTest::newRow("2: the loaded one and one before") << QJsonValue(2) << same << 2 << false;
        QTest::newRow("not a count: every version stays")
            << QJsonValue(QStringLiteral("two")) << same << 3 << true;
        QTest::newRow("negative: every version stays") << QJsonValue(-1) << same << 3 << true;
        // As a reload of the configuration sets it, before the last drop.
        QTest::newRow("absent, then 1 while running") << QJsonValue(QJsonValue::Undefined) << 1 << 1 << false;
        QTest::newRow("1, then every version while running") << QJsonValue(1) << -1 << 2 << false;
    }
    // Four versions of foo arrive one after another (the first keeps the plain name); a link with
    // an old stamp and another family's stamped file sit in the deployed folder throughout.
    void keepVersions()
    {
        QFETCH(QJsonValue, keep);
        QFETCH(int, later);
        QFETCH(int, stamped);
        QFETCH(bool, warned);
        const QString deployed = path(QStringLiteral("deployed"));
        QVERIFY(copy(QStringLiteral(VERSIONED_V1), path(QStringLiteral("staging/old.dll"))));
        QVERIFY(QFile::link(path(QStringLiteral("staging/old.dll")),
                            deployed + QStringLiteral("/foo.20000101-000000000.dll")));
        QVERIFY(
            copy(QStringLiteral(VERSIONED_V1), deployed + QStringLiteral("/foobar.20000101-000000000.dll")));
        QJsonObject section{{QStringLiteral("deployed"), deployed},
                            {QStringLiteral("hot-deploy"), path(QStringLiteral("hot"))}};
        if (!keep.isUndefined())
            section.insert(QStringLiteral("keep-versions"), keep);
        auto* loader = qobject_cast<ZanDefaultLoader*>(start(loaderSection(section)));
        QVERIFY(loader);

        const QString versions[] = {QStringLiteral(VERSIONED_V1), QStringLiteral(VERSIONED_V2),
                                    QStringLiteral(VERSIONED_V1), QStringLiteral(VERSIONED_V2)};
        int drop = 0;
        for (const QString& version : versions) {
            if (drop == 3 && later != -2)
                loader->setKeepVersions(later);
            this->drop(version, QStringLiteral("foo.dll"));
            ++drop;
            const QString expected = drop % 2 ? QStringLiteral("v1") : QStringLiteral("v2");
            QTRY_VERIFY(hotFiles().isEmpty());
            // The host learns of the service once the first version has bound it.
            QTRY_COMPARE((ZanEmitter::inject(wiring->emitter.data(), &host), answer()), expected);
        }

        QStringList real;
        const QStringList files = QDir(deployed).entryList(QStringList(QStringLiteral("foo.*.dll")),
                                                           QDir::Files | QDir::System, QDir::Name);
        for (const QString& file : files) {
            if (!QFileInfo(deployed + QLatin1Char('/') + file).isSymLink())
                real.append(file);
        }
        QCOMPARE(real.size(), stamped);
        // The newest stamped file is the one loaded now, and it always stays.
        QVERIFY(ZanLoader::loaded(host.loader, QFileInfo(real.last()).completeBaseName()));
        QVERIFY(QFileInfo::exists(deployed + QStringLiteral("/foo.dll")));
        QVERIFY(QFileInfo(deployed + QStringLiteral("/foo.20000101-000000000.dll")).isSymLink());
        QVERIFY(QFileInfo::exists(path(QStringLiteral("staging/old.dll"))));
        QVERIFY(QFileInfo::exists(deployed + QStringLiteral("/foobar.20000101-000000000.dll")));
        QCOMPARE(log->linesStartingWith(QStringLiteral("[2] removed old version: ")).size(), 3 - stamped);
        QCOMPARE(log->linesStartingWith(QStringLiteral("warning: Can't parse loader keep-versions")).size(),
                 warned ? 1 : 0);
    }
    void restartServesWhatServed_data()
    {
        QTest::addColumn<Deploys>("before");
        QTest::addColumn<QStringList>("firstLoads");
        QTest::addColumn<Deploys>("drops");
        QTest::addColumn<int>("keep");
        const QByteArray east("JST-9");
        const QByteArray west("EST5EDT,M3.2.0,M11.1.0");
        // Berlin's rules: on 2026-10-25 the clocks go from 03:00 CEST back to 02:00 CET (01:00 UTC).
        const QByteArray berlin("CET-1CEST,M3.5.0,M10.5.0/3");
        const QByteArray india("ZAN-05:30");
        const QString v1 = QStringLiteral("v1");
        const QString v2 = QStringLiteral("v2");
        const QString foo = QStringLiteral("foo.dll");
        const QString dotted = QStringLiteral("foo.v2.dll");
        // Local stamps sorted 12:xx (east) after 22:xx of the day before (west).
        QTest::newRow("a zone east, then a zone west")
            << Deploys() << QStringList()
            << Deploys{{foo, v1, east, 0}, {foo, v2, east, 0}, {foo, v1, west, 0}} << -1;
        // Local stamps sorted 02:50 CEST after 02:20 CET, which came later.
        const Deploys fallBack{{foo, v1, berlin, utc("2026-10-25T00:10:00")},
                               {foo, v2, berlin, utc("2026-10-25T00:50:00")},
                               {foo, v1, berlin, utc("2026-10-25T01:20:00")}};
        QTest::newRow("across a daylight-saving fall-back") << Deploys() << QStringList() << fallBack << -1;
        QTest::newRow("across a daylight-saving fall-back, keep-versions 1")
            << Deploys() << QStringList() << fallBack << 1;
        // The dotted name kept its spelling and sorted after every stamped name. The plain name
        // that follows is not taken: it keeps it, and gives back the version already loaded.
        QTest::newRow("a dotted name, then a plain name")
            << Deploys() << QStringList() << Deploys{{dotted, v2, india, 0}, {foo, v1, india, 0, false}}
            << -1;
        QTest::newRow("plain, dotted, plain, keep-versions 1")
            << Deploys() << QStringList()
            << Deploys{{foo, v1, india, 0}, {dotted, v2, india, 0}, {foo, v1, india, 0}} << 1;
        // A plain name dropped while the family is loaded from a stamped version keeps its name
        // and gives back the loaded version; after a restart that version still serves.
        QTest::newRow("a plain name while only versions are deployed")
            << Deploys{{QStringLiteral("foo.20240101-080000000.dll"), v2, {}, 0}}
            << QStringList{QStringLiteral("foo.20240101-080000000")} << Deploys{{foo, v1, india, 0, false}}
            << -1;
        const qint64 noon = utc("2026-06-01T12:00:00");
        QTest::newRow("two deploys in one millisecond, then the clock set back")
            << Deploys() << QStringList()
            << Deploys{{foo, v1, india, noon},
                       {foo, v2, india, noon},
                       {foo, v1, india, noon},
                       {foo, v2, india, noon - qint64(3600) * 1000}}
            << -1;
        // Files from before stamps were UTC keep loading as they did, oldest first, and every
        // deploy after them comes later, even after a local stamp ahead of UTC.
        const QString ahead = QDateTime::currentDateTimeUtc()
                                  .addSecs(qint64(10) * 3600)
                                  .toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
        QTest::newRow("files from before")
            << Deploys{{foo, v1, {}, 0},
                       {QStringLiteral("foo.v3.dll"), v2, {}, 0},
                       {QStringLiteral("foo.20240101-080000000.dll"), v1, {}, 0},
                       {QStringLiteral("foo.%1.dll").arg(ahead), v2, {}, 0}}
            << QStringList{QStringLiteral("foo"), QStringLiteral("foo.v3"),
                           QStringLiteral("foo.20240101-080000000"), QStringLiteral("foo.") + ahead}
            << Deploys{{foo, v1, india, 0}, {dotted, v2, west, 0}} << 1;
    }
    // After deploys under changing zones and clocks and under dotted names, a restart (a new
    // loader on the same folders) loads the family in the order it was deployed, and the
    // version that served last serves again.
    void restartServesWhatServed()
    {
        QFETCH(Deploys, before);
        QFETCH(QStringList, firstLoads);
        QFETCH(Deploys, drops);
        QFETCH(int, keep);
        const auto resetZone = qScopeGuard([] { tzset(); }); // once TZ is back
        const RestoreEnvironment zone("TZ");
        const QString deployed = path(QStringLiteral("deployed"));
        for (const Deploy& file : qAsConst(before))
            QVERIFY(copy(fixture(file.fixture), deployed + QLatin1Char('/') + file.name));
        QJsonObject section{{QStringLiteral("deployed"), deployed},
                            {QStringLiteral("hot-deploy"), path(QStringLiteral("hot"))}};
        if (keep >= 0)
            section.insert(QStringLiteral("keep-versions"), keep);
        auto* loader = qobject_cast<ZanDefaultLoader*>(start(loaderSection(section)));
        QVERIFY(loader);
        // Each start loads the family, as a host's "load-list" does; loaded here, outside the
        // injection that applies the configuration, the loads take the locks in one order.
        if (!before.isEmpty())
            QVERIFY(ZanLoader::load(host.loader, QStringLiteral("foo")));
        QCOMPARE(loadedNames(0), firstLoads);

        // Each drop serves once it is deployed.
        QStringList order = firstLoads;
        for (const Deploy& file : qAsConst(drops)) {
            qputenv("TZ", file.zone);
            tzset();
            fakeNow = file.at;
            ZanDefaultLoaderAccess::setClock(*loader,
                                             file.at ? &fakeClock : &QDateTime::currentMSecsSinceEpoch);
            const QString serving = ZanLoader::loaded(host.loader, QStringLiteral("foo"))
                                        ? ZanLoader::loaded(host.loader, QStringLiteral("foo"))->name()
                                        : QString();
            drop(fixture(file.fixture), file.name);
            QTRY_VERIFY(hotFiles().isEmpty());
            if (!file.serves) {
                QVERIFY(QFileInfo::exists(deployed + QLatin1Char('/') + file.name));
                QCOMPARE(ZanLoader::loaded(host.loader, QStringLiteral("foo"))->name(), serving);
                order.prepend(QFileInfo(file.name).completeBaseName());
                continue;
            }
            QTRY_COMPARE((ZanEmitter::inject(wiring->emitter.data(), &host), answer()), file.fixture);
            order.append(ZanLoader::loaded(host.loader, QStringLiteral("foo"))->name());
        }
        const QSharedPointer<ZanLibrary> served = ZanLoader::loaded(host.loader, QStringLiteral("foo"));
        const QString servedName = served->name();
        const QString servedFile = served->fileName();
        ZanEmitter::inject(wiring->emitter.data(), &host);
        const QString servedAnswer = answer();
        QVERIFY(!servedAnswer.isEmpty());
        // Pruned versions are the oldest: what stays loads in the same order.
        for (auto it = order.begin(); it != order.end();) {
            if (QFileInfo::exists(deployed + QLatin1Char('/') + *it + QLatin1String(".dll")))
                ++it;
            else
                it = order.erase(it);
        }
        if (keep >= 0) {
            const int stamped = int(order.filter(QStringLiteral(".")).size());
            QCOMPARE(stamped, qMax(1, keep));
        }

        const int mark = log->lines().size();
        wiring.reset();
        wiring.reset(new Wiring);
        host.loader = nullptr;
        host.context = nullptr;
        loader = qobject_cast<ZanDefaultLoader*>(start(loaderSection(section)));
        QVERIFY(loader);
        QVERIFY(ZanLoader::load(host.loader, QStringLiteral("foo")));
        ZanEmitter::inject(wiring->emitter.data(), &host);
        QCOMPARE(loadedNames(mark), order);
        QCOMPARE(ZanLoader::loaded(host.loader, QStringLiteral("foo"))->fileName(), servedFile);
        QCOMPARE(answer(), servedAnswer);
        // What //zanbase/plugins shows as the current version.
        QJsonValue current;
        const QJsonArray plugins = loader->status().value(QStringLiteral("plugins")).toArray();
        for (const QJsonValue& family : plugins) {
            if (family.toObject().value(QStringLiteral("library")) == QStringLiteral("foo"))
                current = family.toObject().value(QStringLiteral("current"));
        }
        QCOMPARE(current.toString(), servedName);
    }
    void stateAcrossVersions_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("count");
        // The one line of the hand-over, NEW standing for the stamped name of the newer version.
        QTest::addColumn<QString>("line");
        // Built as versions 2.0.0 and 1.0.0.
        const QString handing = QStringLiteral(COUNTING_HANDING);
        const QString plain = QStringLiteral(COUNTING_PLAIN);
        QTest::newRow("both take part: the count goes on")
            << handing << handing << 5
            << "[1] hand-over from counter (version 2.0.0) to NEW (version 2.0.0): state carried";
        QTest::newRow("the old one hands nothing over")
            << plain << handing << 0
            << "[1] hand-over from counter (version 1.0.0) to NEW (version 2.0.0): state not carried: "
               "counter (version 1.0.0) does not hand over";
        QTest::newRow("the new one takes nothing over")
            << handing << plain << 0
            << "[1] hand-over from counter (version 2.0.0) to NEW (version 1.0.0): state not carried: "
               "NEW (version 1.0.0) does not take over";
        QTest::newRow("neither takes part: no state, no line") << plain << plain << 0 << QString();
    }
    // A counter counts to 5, then a newer version is hot-deployed and counts on from where the
    // older one stopped, when both take part in the hand-over; the hand-over says so in one line.
    void stateAcrossVersions()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, count);
        QFETCH(QString, line);
        start(hotDeploySection());
        drop(first, QStringLiteral("counter.dll"));
        QTRY_VERIFY(ZanLoader::loaded(host.loader, QStringLiteral("counter")));
        ZanEmitter::inject(wiring->emitter.data(), &host);
        QVariant five(5);
        QVERIFY(ZanContext::save(host.context, five));

        drop(second, QStringLiteral("counter.dll"));
        QTRY_VERIFY(hotFiles().isEmpty());
        QTRY_COMPARE(log->linesStartingWith(QStringLiteral("[1] loaded: counter.")).size(), 1);
        const QString loaded = log->linesStartingWith(QStringLiteral("[1] loaded: counter.")).first();
        const QString stamped = loaded.mid(int(qstrlen("[1] loaded: "))).section(QLatin1Char(' '), 0, 0);
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] hand-over ")),
                 line.isEmpty() ? QStringList()
                                : QStringList(QString(line).replace(QLatin1String("NEW"), stamped)));
        QVariant value;
        QVERIFY(ZanContext::load(host.context, value));
        QCOMPARE(value.toInt(), count);
        QVariant one(1);
        QVERIFY(ZanContext::save(host.context, one));
        QVERIFY(ZanContext::load(host.context, value));
        QCOMPARE(value.toInt(), count + 1);
        QVERIFY(log->lines().filter(QStringLiteral("failed")).isEmpty());
    }
    // A plug-in that only serves the bus: the newer version takes its host over, the older one
    // retires (deleted, its file unloaded), and the last one goes with its loader.
    void busOnlyPluginTakesOver()
    {
        start(hotDeploySection(), true);
        const auto version = [this] {
            QJsonObject request, reply;
            if (!ZanDbus::invoke(host.dbus, QUrl(QStringLiteral("//busonly/version")), &request, &reply))
                return QString();
            return reply.value(QStringLiteral("version")).toString();
        };
        const auto root = [this](const QString& name) {
            const QSharedPointer<ZanLibrary> library = ZanLoader::loaded(host.loader, name);
            const QSharedPointer<ZanObject> object =
                library ? QSharedPointer<ZanObject>(*library) : QSharedPointer<ZanObject>();
            return QPointer<ZanObject>(object.data());
        };

        drop(QStringLiteral(BUSONLY_V1), QStringLiteral("busonly.dll"));
        QTRY_COMPARE(version(), QStringLiteral("v1"));
        const QPointer<ZanObject> first = root(QStringLiteral("busonly"));
        QVERIFY(first);

        drop(QStringLiteral(BUSONLY_V2), QStringLiteral("busonly.dll"));
        QTRY_COMPARE(version(), QStringLiteral("v2"));
        QTRY_VERIFY(first.isNull());
        QTRY_VERIFY(log->lines().contains(QStringLiteral("[1] unloaded: busonly")));
        const QStringList loaded = log->linesStartingWith(QStringLiteral("[1] loaded: busonly."));
        QCOMPARE(loaded.size(), 1);
        const QPointer<ZanObject> second = root(loaded.first().mid(int(qstrlen("[1] loaded: "))));
        QVERIFY(second);

        wiring->emitter->shutdown();
        QVERIFY(second.isNull());
    }

private:
    QString path(const QString& name) const { return root->filePath(name); }
    static bool copy(const QString& from, const QString& to)
    {
        QFile::remove(to);
        return QFile::copy(from, to);
    }
    // Copies a plug-in next to the hot-deploy folder, then renames it in, as an installer does.
    void drop(const QString& source, const QString& name)
    {
        const QString staged = path(QStringLiteral("staging/") + name);
        QVERIFY(copy(source, staged));
        QVERIFY(QFile::rename(staged, path(QStringLiteral("hot/") + name)));
    }
    // Wires configuration, default logger (debug on, "zanbase" bits 1 and 2) and loader.
    QObject* start(QJsonObject configuration, bool withBus = false)
    {
        configuration.insert(QStringLiteral("logger"), debugLogger(3));
        wiring->makeConfig(configuration);
        wiring->make(ZanDefaultLogger::TypeName);
        if (withBus)
            wiring->make(ZanDefaultDbus::TypeName);
        QObject* loader = wiring->make(ZanDefaultLoader::TypeName);
        wiring->inject(&host);
        return loader;
    }
    static QJsonObject loaderSection(const QJsonObject& section)
    {
        return QJsonObject{{QStringLiteral("loader"), section}};
    }
    QJsonObject hotDeploySection() const
    {
        return loaderSection({{QStringLiteral("deployed"), path(QStringLiteral("deployed"))},
                              {QStringLiteral("hot-deploy"), path(QStringLiteral("hot"))}});
    }
    QStringList hotFiles() const
    {
        return QDir(path(QStringLiteral("hot"))).entryList(QDir::Files | QDir::System);
    }
    // The library names reported loaded since line `from` of the log, in order.
    QStringList loadedNames(int from) const
    {
        QStringList names;
        const QString loaded = QStringLiteral("[1] loaded: ");
        const QStringList lines = log->lines().mid(from);
        for (const QString& line : lines) {
            if (line.startsWith(loaded))
                names.append(line.mid(loaded.size()));
        }
        return names;
    }
    static QString fixture(const QString& version)
    {
        return version == QLatin1String("v1") ? QStringLiteral(VERSIONED_V1) : QStringLiteral(VERSIONED_V2);
    }
    QString answer()
    {
        QVariant value;
        ZanContext::load(host.context, value);
        return value.toString();
    }

    // The log is declared before the wiring, so even when the test object itself is destroyed the
    // wiring goes first, in the same order as in cleanup().
    std::unique_ptr<MessageCapture> log;
    std::unique_ptr<Wiring> wiring;
    ServiceClient host;
    QScopedPointer<QTemporaryDir> root;
    // The restorers are optionals so that each lives for one test: init() creates them with
    // emplace() and cleanup() ends them with reset().
    std::optional<RestoreLibraryPaths> libraryPaths;
    std::optional<RestoreEnvironment> pathVariable;
    std::optional<RestoreCurrentDirectory> currentDirectory;
};

// The loader needs an event loop but no display, so a QCoreApplication is enough. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ZanDefaultLoader)
#include "tst_zandefaultloader.moc"
