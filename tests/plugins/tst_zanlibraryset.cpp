// SPDX-License-Identifier: MIT
#include "support/recordinglogger.h"
#include "support/restorers.h"

#include "cutfiles.h"

#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanLibrary.h>
#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanLoggerDelegate.h>
#include <zanbase/ZanObject.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

class tst_ZanLibrarySet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        emitter = QSharedPointer<ZanDefaultEmitter>::create();
        logger = new RecordingLogger;
        ZanEmitter::bind(emitter.data(), QSharedPointer<ZanDelegate>(new ZanLoggerDelegate(logger)));
        folder.reset(new QTemporaryDir);
        QVERIFY(folder->isValid());
        libraryPaths.emplace();
        QCoreApplication::setLibraryPaths(QStringList(folder->path()));
    }
    void cleanup()
    {
        emitter->shutdown();
        emitter.reset();
        libraryPaths.reset();
    }

    void loadsFamilyOldestFirst_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain name") << QStringLiteral("foo");
        QTest::newRow("stamped name") << QStringLiteral("foo.20240102-080000000");
    }
    void loadsFamilyOldestFirst()
    {
        QFETCH(QString, name);
        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.20240102-080000000.dll"));
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.20240101-080000000.dll"));
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("food.dll"));

        QScopedPointer<ZanLibrarySet> set(makeSet(name));
        // Each root object is injected right after its file loads, before the next file.
        const QStringList expected{
            QStringLiteral("info: injected v1"), QStringLiteral("[1] loaded: foo"),
            QStringLiteral("info: injected v1"), QStringLiteral("[1] loaded: foo.20240101-080000000"),
            QStringLiteral("info: injected v2"), QStringLiteral("[1] loaded: foo.20240102-080000000")};
        QCOMPARE(logger->lines, expected);

        const QSharedPointer<ZanLibrary> newest = set->loaded(QStringLiteral("foo.20240102-080000000"));
        const QSharedPointer<ZanLibrary> older = set->loaded(QStringLiteral("foo.20240101-080000000"));
        QVERIFY(newest);
        QVERIFY(older);
        QVERIFY(older != newest);
        QCOMPARE(set->loaded(QStringLiteral("foo")), newest);
        QCOMPARE(set->load(QStringLiteral("foo"), folder->path(), emitter.data()), newest);
        // A version already loaded gives the family's newest library, not itself.
        QCOMPARE(set->load(QStringLiteral("foo.20240101-080000000"), folder->path(), emitter.data()), newest);
        QCOMPARE(logger->matching(QStringLiteral("[1] loaded")).size(), 3);
    }
    void newVersionThenRetire()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.20240101-080000000.dll"));
        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.20240102-080000000.dll"));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        const QSharedPointer<ZanLibrary> first = set->loaded(QStringLiteral("foo.20240101-080000000"));

        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.20240103-080000000.dll"));
        logger->lines.clear();
        QSharedPointer<ZanLibrary> third =
            set->load(QStringLiteral("foo.20240103-080000000"), folder->path(), emitter.data());
        QVERIFY(third);
        QCOMPARE(logger->lines, QStringList({QStringLiteral("info: injected v2"),
                                             QStringLiteral("[1] loaded: foo.20240103-080000000")}));
        QCOMPARE(set->load(QStringLiteral("foo"), folder->path(), emitter.data()), third);

        // Retiring the newest: taking its root over and dropping it deletes the root, whose
        // library goes with it. Until the unload request has purged the family, its newest
        // entry is dead and a plain load gives null rather than loading anything.
        QSharedPointer<ZanObject> root = *third;
        QVERIFY(root);
        QSignalSpy destroyed(root.data(), &QObject::destroyed);
        third.reset();
        root.reset();
        QCOMPARE(destroyed.count(), 1);
        QVERIFY(!set->loaded(QStringLiteral("foo.20240103-080000000")));
        QVERIFY(!set->load(QStringLiteral("foo"), folder->path(), emitter.data()));
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo.20240103-080000000")));
        QSharedPointer<ZanLibrary> second = set->loaded(QStringLiteral("foo.20240102-080000000"));
        QVERIFY(second);
        QCOMPARE(set->loaded(QStringLiteral("foo")), second);

        // The purge keeps the survivors in their order: without 0102 the family gives 0101.
        root = *second;
        QVERIFY(root);
        second.reset();
        root.reset();
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo.20240102-080000000")));
        QCOMPARE(set->loaded(QStringLiteral("foo")), first);
        QCOMPARE(logger->matching(QStringLiteral("[1] loaded")).size(), 1);
    }
    void emptySetLoadsOnNextLoad()
    {
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QCOMPARE(logger->matching(QStringLiteral("warning: failed to load foo: ")).size(), 1);
        // No file was found, so Qt's loader has no file name: the report names the library.
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("warning: failed to unload: foo")));

        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        const QSharedPointer<ZanLibrary> library =
            set->load(QStringLiteral("foo"), folder->path(), emitter.data());
        QVERIFY(library);
        QCOMPARE(set->loaded(QStringLiteral("foo")), library);
    }
    // Regression: a version that is a symbolic link was unloaded under its target's name, so its
    // dead entry stayed first in the family and loaded() of the family gave null.
    void symlinkedVersionRetiresUnderItsName()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("build")));
        put(QStringLiteral(VERSIONED_V2), QStringLiteral("build/v2.dll"));
        QVERIFY(QFile::link(folder->filePath(QStringLiteral("build/v2.dll")),
                            folder->filePath(QStringLiteral("foo.20240102-080000000.dll"))));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QSharedPointer<ZanLibrary> newest = set->loaded(QStringLiteral("foo.20240102-080000000"));
        QVERIFY(newest);
        QCOMPARE(set->loaded(QStringLiteral("foo")), newest);

        QSharedPointer<ZanObject> root = *newest;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v2"));
        newest.reset();
        root.reset();
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo.20240102-080000000")));
        const QSharedPointer<ZanLibrary> plain = set->loaded(QStringLiteral("foo"));
        QVERIFY(plain);
        root = *plain;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v1"));
    }
    // The version a plug-in declares by name is in its load line and its status; one that is
    // no version is said once and left out.
    void declaredVersion_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("loaded");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QJsonValue>("version");
        QTest::newRow("declared") << QStringLiteral(COUNTING_HANDING) << "[1] loaded: foo (version 2.0.0)"
                                  << QString() << QJsonValue(QStringLiteral("2.0.0"));
        QTest::newRow("none") << QStringLiteral(VERSIONED_V1) << "[1] loaded: foo" << QString()
                              << QJsonValue(QJsonValue::Null);
        QTest::newRow("not a version")
            << QStringLiteral(VERSIONED_BAD_VERSION) << "[1] loaded: foo"
            << "warning: foo declares a version that is not one (at most 64 letters, digits and .+~_-): "
               "shown without"
            << QJsonValue(QJsonValue::Null);
    }
    void declaredVersion()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, loaded);
        QFETCH(QString, warning);
        QFETCH(QJsonValue, version);
        put(fixture, QStringLiteral("foo.dll"));
        logger->warnings = true;
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QVERIFY(set->loaded(QStringLiteral("foo")));
        QCOMPARE(logger->matching(QStringLiteral("[1] loaded")), QStringList(loaded));
        QCOMPARE(logger->matching(QStringLiteral("warning:")),
                 warning.isEmpty() ? QStringList() : QStringList(warning));
        const QJsonArray versions = set->status().value(QStringLiteral("versions")).toArray();
        QCOMPARE(versions.size(), 1);
        QCOMPARE(versions.first().toObject().value(QStringLiteral("version")), version);
    }
    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("warnings");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("unload");

        QFile plugin(QStringLiteral(VERSIONED_V1));
        QVERIFY(plugin.open(QIODevice::ReadOnly));
        const QByteArray complete = plugin.readAll();
        const auto contentOf = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };

        // The file was loaded in these, so it is unloaded again; the report says what was wrong
        // with the root object rather than Qt's "Unknown error".
        QTest::newRow("root is not a ZanObject")
            << contentOf(QStringLiteral(PLAIN_ROOT)) << true
            << QStringLiteral(
                   "warning: failed to load x: its root object is a PlainRoot; a ZanObject was expected")
            << QStringLiteral("[1] unloaded: x");
        QTest::newRow("root constructor throws a std::exception")
            << contentOf(QStringLiteral(THROWING_ROOT_STD)) << true
            << QStringLiteral(
                   "warning: failed to load x: its root object's constructor threw: root refuses to start")
            << QStringLiteral("[1] unloaded: x");
        QTest::newRow("root constructor throws something else")
            << contentOf(QStringLiteral(THROWING_ROOT_OTHER)) << true
            << QStringLiteral(
                   "warning: failed to load x: its root object's constructor threw an exception that "
                   "is no std::exception")
            << QStringLiteral("[1] unloaded: x");
        // Every symbol is bound when the file loads: a missing one fails the load, here, instead
        // of ending the process at the first call that needs it.
        QTest::newRow("uses a function nothing provides")
            << contentOf(QStringLiteral(UNRESOLVED)) << true << QStringLiteral("warning: failed to load x: ")
            << QStringLiteral("warning: failed to unload: x");
        QTest::newRow("not a plug-in")
            << QByteArray("this is no plug-in\n") << true << QStringLiteral("warning: failed to load x: ")
            << QStringLiteral("warning: failed to unload: x");
        if (cutFilesTold)
            QTest::newRow("truncated plug-in")
                << complete.left(complete.size() / 2) << true << QStringLiteral("warning: failed to load x: ")
                << QStringLiteral("warning: failed to unload: x");
        QTest::newRow("not a plug-in, warnings off")
            << QByteArray("this is no plug-in\n") << false << QStringLiteral("[1] failed to load x: ")
            << QStringLiteral("[1] failed to unload: x");
    }
    void loadFailures()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, warnings);
        QFETCH(QString, failure);
        QFETCH(QString, unload);
        QFile file(folder->filePath(QStringLiteral("x.dll")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        logger->warnings = warnings;

        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("x")));
        QVERIFY(!set->loaded(QStringLiteral("x")));
        QCOMPARE(logger->matching(failure).size(), 1);
        QCOMPARE(logger->lines.size(), 1);
        QTRY_VERIFY(logger->lines.contains(unload));
    }
#ifdef OTHER_QT_PLUGIN
    // A plug-in built against the other Qt major version is refused with Qt's reason, read from
    // its metadata, and never mapped into this process.
    void pluginForOtherQtRefused()
    {
        put(QStringLiteral(OTHER_QT_PLUGIN), QStringLiteral("other.dll"));
        logger->warnings = true;
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("other")));
        QVERIFY(!set->loaded(QStringLiteral("other")));
        const QStringList failures = logger->matching(QStringLiteral("warning: failed to load other: "));
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains(QLatin1String("incompatible Qt library")),
                 qPrintable(failures.first()));
    }
#endif
    // Qt keeps a plug-in's code mapped after unload (QLibrary::PreventUnloadHint), so only a new
    // file name brings new code: the reason every deployed version gets a stamped name.
    void unloadedVersionReloadsThroughStampedFile()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QSharedPointer<ZanLibrary> library = set->loaded(QStringLiteral("foo"));
        QSharedPointer<ZanObject> root = *library;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v1"));
        library.reset();
        root.reset();
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo")));

        // A new file under the same path still gives the code that stayed mapped.
        QVERIFY(QFile::remove(folder->filePath(QStringLiteral("foo.dll"))));
        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.dll"));
        library = set->load(QStringLiteral("foo"), folder->path(), emitter.data());
        root = *library;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v1"));
        library.reset();
        root.reset();
        QTRY_COMPARE(logger->matching(QStringLiteral("[1] unloaded: foo")).size(), 2);

        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.20240102-080000000.dll"));
        library = set->load(QStringLiteral("foo.20240102-080000000"), folder->path(), emitter.data());
        root = *library;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v2"));
    }
    // Regression: the conversion made a second owner of a root object that a delegate already
    // owned, and the root was deleted twice.
    void conversionSharesDelegateOwner()
    {
        emitter->install(emitter);
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QSharedPointer<ZanLibrary> library = set->loaded(QStringLiteral("foo"));
        QSharedPointer<ZanObject> root = *library;
        QVERIFY(root);
        QSignalSpy destroyed(root.data(), &QObject::destroyed);

        // The newer version takes the interface over and its delegate drops the old root; the
        // pointer held here shares that owner and keeps the old root alive.
        put(QStringLiteral(VERSIONED_V2), QStringLiteral("foo.20240102-080000000.dll"));
        QVERIFY(set->load(QStringLiteral("foo.20240102-080000000"), folder->path(), emitter.data()));
        QCOMPARE(destroyed.count(), 0);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v1"));
        QCOMPARE(QSharedPointer<ZanObject>(*library), root);

        library.reset();
        root.reset();
        QCOMPARE(destroyed.count(), 1);
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo")));
    }
    // Regression: once the root object was gone, the conversion had the plug-in make a new root,
    // never injected and holding no library, which the file's unload then deleted under the
    // owner handed out.
    void conversionAfterRootIsGone()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        QSharedPointer<ZanLibrary> library = set->loaded(QStringLiteral("foo"));
        QSharedPointer<ZanObject> root = *library;
        QVERIFY(root);
        QSignalSpy destroyed(root.data(), &QObject::destroyed);
        root.reset();
        QCOMPARE(destroyed.count(), 1);

        // The library held here keeps the file loaded, but its root object is gone.
        root = *library;
        QVERIFY(!root);
        QCOMPARE(logger->matching(QStringLiteral("info: injected")).size(), 1);
        library.reset();
        QTRY_VERIFY(logger->lines.contains(QStringLiteral("[1] unloaded: foo")));
    }
    // Regression guard: a library destroyed after its set posted its unload to a deleted object.
    void libraryOutlivesSet()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QSharedPointer<ZanLibrary> library;
        {
            QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
            library = set->loaded(QStringLiteral("foo"));
        }
        QSharedPointer<ZanObject> root = *library;
        QVERIFY(root);
        library.reset();
        root.reset();
        QCoreApplication::sendPostedEvents();
        QVERIFY(logger->matching(QStringLiteral("[1] unloaded")).isEmpty());
    }
    // Regression: dropping a copy of a library unloaded its file, deleting a root still in use.
    void droppedCopyKeepsFileLoaded()
    {
        put(QStringLiteral(VERSIONED_V1), QStringLiteral("foo.dll"));
        QScopedPointer<ZanLibrarySet> set(makeSet(QStringLiteral("foo")));
        const QSharedPointer<ZanLibrary> library = set->loaded(QStringLiteral("foo"));
        QVERIFY(library);
        {
            ZanLibrary copy(*library);
            ZanLibrary assigned(copy);
            assigned = *library;
        }
        QCoreApplication::sendPostedEvents();
        QVERIFY(logger->matching(QStringLiteral("[1] unloaded")).isEmpty());
        QCOMPARE(set->loaded(QStringLiteral("foo")), library);
        QSharedPointer<ZanObject> root = *library;
        QVERIFY(root);
        QCOMPARE(root->property("version").toString(), QStringLiteral("v1"));
    }
    void keepsFirstLogger()
    {
        RecordingLogger first;
        RecordingLogger second;
        ZanLibrarySet set(QStringLiteral("none"), QString(), nullptr);
        QVERIFY(!set.property("zanLogger").value<ZanLogger*>());
        QVERIFY(set.setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(&first)));
        set.setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(&second));
        QCOMPARE(set.property("zanLogger").value<ZanLogger*>(), static_cast<ZanLogger*>(&first));
        QVERIFY(first.lines.isEmpty());
    }

private:
    void put(const QString& source, const QString& name)
    {
        QVERIFY(QFile::copy(source, folder->filePath(name)));
    }
    ZanLibrarySet* makeSet(const QString& name)
    {
        return new ZanLibrarySet(name, folder->path(), emitter.data());
    }

    QSharedPointer<ZanDefaultEmitter> emitter;
    RecordingLogger* logger = nullptr;
    QScopedPointer<QTemporaryDir> folder;
    std::optional<RestoreLibraryPaths> libraryPaths;
};

#ifdef OTHER_QT_PLUGIN
#endif

QTEST_GUILESS_MAIN(tst_ZanLibrarySet)
#include "tst_zanlibraryset.moc"
