// SPDX-License-Identifier: MIT
#include "support/restorers.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultTempFile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// Checks where a temporary file service puts its files, how it names them and which old files it
// deletes. A test lays out files in scratch folders, then sets the service's "config" property,
// which does the cleaning before it returns, and looks at what is left. After that it usually asks
// for a new file and checks its folder and name. TMPDIR points to a scratch folder during the
// tests, so the cases that fall back to the system's temporary folder work there. The last test
// has the service configured by the wiring instead of by hand.
class tst_ZanDefaultTempFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir systemTemp; // stands in for the system's temporary folder (TMPDIR)
    // Made with the test object, before initTestCase changes TMPDIR, and destroyed before
    // systemTemp because it is declared after it.
    const RestoreEnvironment tmpDir{"TMPDIR"};

    // QVERIFY returns only from the helper it stands in: a failure here, in configure or in
    // verifyNewFile marks the test as failed, but the caller goes on. The file is closed on
    // return, and an existing one is overwritten.
    static void touch(const QString& path)
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        file.write("left over");
    }

    // The configuration lives only for this call, so the service has to take what it needs while
    // the property is being set. The variant is made with the interface type ZanConfig*, the type
    // under which leftoversRemoved reads the property back.
    static void configure(ZanDefaultTempFile& service, const QJsonObject& configuration)
    {
        ZanDefaultConfig config(configuration);
        QVERIFY(service.setProperty("config", QVariant::fromValue<ZanConfig*>(&config)));
    }

    // An undefined argument leaves its key out, which is a different case from a key with an empty
    // or wrongly typed value. For example, an undefined folder with "myapp" gives a section that
    // holds only "temporary-fn-template".
    static QJsonObject filesystem(const QJsonValue& folder, const QJsonValue& name)
    {
        QJsonObject section;
        if (!folder.isUndefined())
            section.insert(QStringLiteral("temporary-folder"), folder);
        if (!name.isUndefined())
            section.insert(QStringLiteral("temporary-fn-template"), name);
        return QJsonObject{{QStringLiteral("filesystem"), section}};
    }

    // Creates a file through the service and checks its folder and name: `name` + "." + six
    // random characters.
    static void verifyNewFile(ZanDefaultTempFile& service, const QString& folder, const QString& name)
    {
        const QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(&service);
        QVERIFY(file);
        QVERIFY(!file->isOpen());
        // The shared pointer must be the only owner; a parent object would delete the file a
        // second time.
        QVERIFY(!file->parent());
        // QTemporaryFile picks its random characters on opening, so fileName() is of use only
        // after this.
        QVERIFY(file->open());
        const QFileInfo info(file->fileName());
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link.
        QCOMPARE(info.absoluteDir().canonicalPath(), QDir(folder).canonicalPath());
        const QString prefix = name + QLatin1Char('.');
        QVERIFY2(info.fileName().startsWith(prefix), qPrintable(info.fileName()));
        // For "myapp" the prefix "myapp." has 6 characters, so the whole name must have 12.
        QCOMPARE(info.fileName().size(), prefix.size() + 6);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(systemTemp.isValid());
        qputenv("TMPDIR", QFile::encodeName(systemTemp.path()));
        // The fallback tests rely on Qt following TMPDIR; otherwise they would look for leftovers
        // in one folder while the service cleaned another.
        QCOMPARE(QDir(QDir::tempPath()).canonicalPath(), QDir(systemTemp.path()).canonicalPath());
    }

    void unconfiguredUsesQtDefault()
    {
        ZanDefaultTempFile service;
        const QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(&service);
        QVERIFY(file);
        // Only the templates are compared and neither file is opened, so nothing is created on
        // disk.
        QCOMPARE(file->fileTemplate(), QTemporaryFile().fileTemplate());
        QVERIFY(!ZanTempFile::newFile(nullptr));
    }

    void leftoversRemoved()
    {
        QTemporaryDir root;
        QTemporaryDir outside;
        const QString tmp = root.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(tmp));
        const QDir dir(tmp);
        for (const char* name :
             {"myapp.abc123", "myapp.old", ".myapp.hidden", "other.txt", "myapp", "myappx.1", "MYAPP.upper"})
            touch(dir.filePath(QLatin1String(name)));
        QVERIFY(dir.mkpath(QStringLiteral("myapp.dir")));
        // This name matches the template too, so it would go if the cleaning went down into
        // sub-folders.
        touch(dir.filePath(QStringLiteral("myapp.dir/myapp.inner")));
        const QString target = outside.filePath(QStringLiteral("myapp.target"));
        touch(target);
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("myapp.link"))));
        QVERIFY(QFile::link(outside.path(), dir.filePath(QStringLiteral("myapp.dirlink"))));

        ZanDefaultTempFile service;
        // The removal happens inside this call; everything below only looks at its result.
        configure(service, filesystem(tmp, QStringLiteral("myapp")));

        QVERIFY(!dir.exists(QStringLiteral("myapp.abc123")));
        QVERIFY(!dir.exists(QStringLiteral("myapp.old")));
        // Not named "myapp." + something, with this case:
        for (const char* name : {".myapp.hidden", "other.txt", "myapp", "myappx.1", "MYAPP.upper"})
            QVERIFY2(dir.exists(QLatin1String(name)), name);
        // Directories and links are not plain files: neither they nor what they point to go.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("myapp.dir/myapp.inner"))).isFile());
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("myapp.link"))).isSymLink());
        QVERIFY(QFileInfo(target).isFile());
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("myapp.dirlink"))).isSymLink());
        QVERIFY(QFileInfo(outside.path()).isDir());
        // The configuration object was destroyed when configure() returned, and the service must
        // not keep a dangling pointer to it.
        QVERIFY(service.property("config").value<ZanConfig*>() == nullptr);

        verifyNewFile(service, tmp, QStringLiteral("myapp"));

        // A file of ours that outlived its run is removed by the next configuration.
        QString kept;
        {
            const QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(&service);
            QVERIFY(file->open());
            // Without this the file would be deleted with its last pointer at the end of the
            // block. It stays behind as it would after a crash.
            file->setAutoRemove(false);
            kept = file->fileName();
        }
        QVERIFY(QFile::exists(kept));
        // The values are the same as before, yet setting them again must clean again.
        configure(service, filesystem(tmp, QStringLiteral("myapp")));
        QVERIFY(!QFile::exists(kept));
        QVERIFY(dir.exists(QStringLiteral("other.txt")));
    }

    void leftoversOfOtherUsersKept()
    {
        if (::geteuid() != 0)
            QSKIP("Needs root to give a file to another user");
        QTemporaryDir root;
        const QString foreign = root.filePath(QStringLiteral("myapp.foreign"));
        touch(foreign);
        // The new owner differs from the user running the test, which is 0 as checked above. Both
        // files match "myapp.", so only the owner can decide which one is kept.
        QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        touch(root.filePath(QStringLiteral("myapp.own")));

        ZanDefaultTempFile service;
        configure(service, filesystem(root.path(), QStringLiteral("myapp")));
        QVERIFY(QFile::exists(foreign));
        QVERIFY(!QFile::exists(root.filePath(QStringLiteral("myapp.own"))));
    }

    void folderCreatedWithParents()
    {
        QTemporaryDir root;
        // None of the three levels exists yet, so the service has to make the parents as well.
        const QString folder = root.filePath(QStringLiteral("a/b/c"));
        ZanDefaultTempFile service;
        configure(service, filesystem(folder, QStringLiteral("deep")));
        QVERIFY(QFileInfo(folder).isDir());
        verifyNewFile(service, folder, QStringLiteral("deep"));
    }

    // Each row falls back to the system's temporary folder, where the leftovers of the template
    // in use are removed.
    void folderFallsBackToSystemTemp_data()
    {
        QTest::addColumn<QJsonObject>("configuration");
        // The template expected to be in use: the configured one, or the application name when the
        // row configures none.
        QTest::addColumn<QString>("name");

        const QString app = QCoreApplication::applicationName();
        const QString myapp = QStringLiteral("myapp");
        QTest::newRow("folder given as a number") << filesystem(42, myapp) << myapp;
        QTest::newRow("empty folder name") << filesystem(QString(), myapp) << myapp;
        QTest::newRow("folder absent") << filesystem(QJsonValue::Undefined, myapp) << myapp;
        QTest::newRow("folder cannot be created")
            << filesystem(QDir(systemTemp.path()).filePath(QStringLiteral("plain-file/sub")), myapp) << myapp;
        QTest::newRow("no filesystem section") << QJsonObject() << app;
        QTest::newRow("filesystem not an object") << QJsonObject{{QStringLiteral("filesystem"), 7}} << app;
    }

    void folderFallsBackToSystemTemp()
    {
        QFETCH(QJsonObject, configuration);
        QFETCH(QString, name);
        const QDir temp(systemTemp.path());
        touch(temp.filePath(QStringLiteral("plain-file")));
        const QString leftover = temp.filePath(name + QStringLiteral(".old"));
        touch(leftover);
        // This name does not begin with the template in use, so it must survive even in the shared
        // fallback folder.
        const QString stranger = temp.filePath(QStringLiteral("stranger.old"));
        touch(stranger);

        ZanDefaultTempFile service;
        configure(service, configuration);
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(QFile::exists(stranger));
        verifyNewFile(service, temp.path(), name);
    }

    // A template that is not a plain file name could put files outside the folder; such a
    // template is replaced by the application name.
    void templateFallsBackToApplicationName_data()
    {
        QTest::addColumn<QJsonValue>("name");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("number") << QJsonValue(12);
        QTest::newRow("empty, would match every hidden file") << QJsonValue(QString());
        QTest::newRow("parent folder") << QJsonValue(QStringLiteral("../escape"));
        QTest::newRow("sub-folder") << QJsonValue(QStringLiteral("sub/name"));
        QTest::newRow("absolute path") << QJsonValue(QStringLiteral("/tmp/escape"));
        // The system cuts a file name at its first NUL: files would be made as "escape", under
        // one fixed name, and never be taken for leftovers.
        QTest::newRow("NUL inside") << QJsonValue(QStringLiteral("escape") + QChar(0) + QStringLiteral("x"));
    }

    void templateFallsBackToApplicationName()
    {
        QFETCH(QJsonValue, name);
        QTemporaryDir root;
        // The folder lies one level below `root`, so a template of "../escape" would lead to names
        // like escape.old in `root`, where a file is laid out below to show whether it was
        // touched.
        const QString folder = root.filePath(QStringLiteral("inner"));
        const QString app = QCoreApplication::applicationName();
        QVERIFY(!app.isEmpty());
        QVERIFY(QDir().mkpath(folder));
        touch(QDir(folder).filePath(app + QStringLiteral(".old")));
        // An empty template would give the prefix ".", which this name matches.
        touch(QDir(folder).filePath(QStringLiteral(".hidden")));
        touch(root.filePath(QStringLiteral("escape.old")));

        ZanDefaultTempFile service;
        configure(service, filesystem(folder, name));
        QVERIFY(!QFile::exists(QDir(folder).filePath(app + QStringLiteral(".old"))));
        QVERIFY(QFile::exists(QDir(folder).filePath(QStringLiteral(".hidden"))));
        QVERIFY(QFile::exists(root.filePath(QStringLiteral("escape.old"))));
        verifyNewFile(service, folder, app);
    }

    void unusableApplicationNameRemovesNothing()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString app = QCoreApplication::applicationName();
        // Set up before the name is changed, so that the old name returns even when a QVERIFY
        // leaves the test early; later tests use the application name as their expected template.
        auto restore = qScopeGuard([app] { QCoreApplication::setApplicationName(app); });
        // The slash makes the application name as unusable as a template with a slash, so the last
        // resort "qt_temp" is used.
        QCoreApplication::setApplicationName(QStringLiteral("bad/name"));
        const QDir dir(root.path());
        // It matches the name in use and still has to stay: "qt_temp" is not particular to this
        // application, so such files may belong to another program.
        touch(dir.filePath(QStringLiteral("qt_temp.old")));
        touch(dir.filePath(QStringLiteral("bad")));

        ZanDefaultTempFile service;
        configure(service, filesystem(root.path(), QJsonValue::Undefined));
        QVERIFY(dir.exists(QStringLiteral("qt_temp.old")));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("bad"))).isFile());
        verifyNewFile(service, root.path(), QStringLiteral("qt_temp"));
    }

    // Regression: a template holding wildcards must not widen what is removed.
    void wildcardTemplateMatchedLiterally()
    {
        QTemporaryDir root;
        const QDir dir(root.path());
        touch(dir.filePath(QStringLiteral("myapp.old")));
        touch(dir.filePath(QStringLiteral("*.old")));
        ZanDefaultTempFile service;
        // Read as a pattern, "*" followed by a dot would match both files; read literally, it
        // matches only "*.old".
        configure(service, filesystem(root.path(), QStringLiteral("*")));
        QVERIFY(dir.exists(QStringLiteral("myapp.old")));
        QVERIFY(!dir.exists(QStringLiteral("*.old")));
        verifyNewFile(service, root.path(), QStringLiteral("*"));
    }

    void wiredThroughEmitter()
    {
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("wired"));
        QVERIFY(QDir().mkpath(folder));
        touch(QDir(folder).filePath(QStringLiteral("wired.old")));

        Wiring wiring;
        // The configuration has to exist before the service is made, because the service is
        // configured, and the folder cleaned, by the time make() returns.
        QVERIFY(wiring.makeConfig(filesystem(folder, QStringLiteral("wired"))));
        QObject* created = wiring.make(ZanDefaultTempFile::TypeName);
        QVERIFY(qobject_cast<ZanDefaultTempFile*>(created));
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("wired.old"))));

        ServiceClient& user = wiring.client;
        QCOMPARE(wiring.inject(), &user);
        QVERIFY(user.tempFile);
        QVERIFY(user.tempFile != qobject_cast<ZanTempFile*>(created)); // the delegate, not the service
        const QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(user.tempFile);
        QVERIFY(file);
        QVERIFY(file->open());
        QCOMPARE(QFileInfo(file->fileName()).absoluteDir().canonicalPath(), QDir(folder).canonicalPath());
        QVERIFY(QFileInfo(file->fileName()).fileName().startsWith(QStringLiteral("wired.")));
    }
};

QTEST_GUILESS_MAIN(tst_ZanDefaultTempFile)
#include "tst_zandefaulttempfile.moc"
