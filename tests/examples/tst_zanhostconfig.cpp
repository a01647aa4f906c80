// SPDX-License-Identifier: MIT
// The host says what is wrong in its configuration: --check-config prints each finding and
// starts nothing (a file the host would not start with: tst_zanhost's badConfiguration), a
// running host warns of each at its start and at each reload, its --help lists the keys, and
// the page of keys in docs/ is what --config-keys prints.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

QJsonObject loader(const QJsonObject& members)
{
    return QJsonObject{{QStringLiteral("loader"), members}};
}

} // namespace

class tst_ZanHostConfig : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString path(const QString& name) const { return dir->filePath(name); }
    QString configPath() const { return path(QStringLiteral("host.json")); }

    // `text` with @DIR@ for the test's folder and @FILE@ for the configuration file.
    QString placed(QString text) const
    {
        return text.replace(QLatin1String("@DIR@"), dir->path())
            .replace(QLatin1String("@FILE@"), configPath());
    }

    QByteArray log() const
    {
        QFile file(path(QStringLiteral("stderr.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString run(const QStringList& arguments, int* exitCode)
    {
        QProcess command;
        command.setWorkingDirectory(dir->path());
        command.start(QStringLiteral(ZANHOST_PATH), arguments);
        if (!command.waitForFinished(TestTimeout) || command.exitStatus() != QProcess::NormalExit)
            return QStringLiteral("(did not end)");
        *exitCode = command.exitCode();
        return QString::fromLocal8Bit(command.readAllStandardOutput());
    }

    // The host's section of every row: the control socket shows whether anything started.
    QJsonObject hostSection(const QJsonObject& members) const
    {
        QJsonObject section = members;
        section.insert(QStringLiteral("control"), path(QStringLiteral("control")));
        return section;
    }

    // Rows both tests share: one thing wrong each, and the one line it gives (an empty line: none).
    void wrongOnes()
    {
        QTest::addColumn<QJsonObject>("host");
        QTest::addColumn<QJsonObject>("sections");
        QTest::addColumn<QString>("line");
        const QString none;
        QTest::newRow("the example's configuration") << QJsonObject() << QJsonObject() << none;
        QTest::newRow("unknown key") << QJsonObject{{QStringLiteral("contrl"), 1}} << QJsonObject()
                                     << QStringLiteral("zanhost.contrl: unknown key; did you mean control?");
        QTest::newRow("unknown section")
            << QJsonObject() << QJsonObject{{QStringLiteral("shedule"), QJsonObject()}}
            << QStringLiteral("shedule: unknown section; did you mean scheduler?");
        QTest::newRow("wrong type") << QJsonObject{{QStringLiteral("stop-grace"), QStringLiteral("soon")}}
                                    << QJsonObject()
                                    << QStringLiteral(
                                           "zanhost.stop-grace: expected a whole number of milliseconds, "
                                           "0 or more, found \"soon\"; 5000 is used");
        QTest::newRow("out of range")
            << QJsonObject() << loader({{QStringLiteral("keep-versions"), -2}})
            << QStringLiteral("loader.keep-versions: expected a whole number, 0 or more, "
                              "found -2; every version is kept");
        QTest::newRow("missing hot-deploy folder")
            << QJsonObject() << loader({{QStringLiteral("hot-deploy"), placed(QStringLiteral("@DIR@/drop"))}})
            << placed(QStringLiteral(
                   "loader.hot-deploy: expected a folder that exists, found \"@DIR@/drop\" (no "
                   "folder at @DIR@/drop); nothing is hot-deployed"));
        QTest::newRow("missing library path")
            << QJsonObject()
            << loader({{QStringLiteral("add-library-path"), QJsonArray{placed(QStringLiteral("@DIR@/lib"))}}})
            << placed(QStringLiteral("loader.add-library-path[0]: expected a folder that exists, found "
                                     "\"@DIR@/lib\" (no folder at @DIR@/lib); left out"));
    }

private Q_SLOTS:
    // One folder for every test: the rows name it, and a table is made before init() runs.
    void initTestCase()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
    }

    void checkConfig_data() { wrongOnes(); }

    // Each finding on a line of its own, 1 for any, and nothing started.
    void checkConfig()
    {
        QFETCH(QJsonObject, host);
        QFETCH(QJsonObject, sections);
        QFETCH(QString, line);
        QVERIFY(writeHostConfig(QStringLiteral(HOST_JSON_PATH), configPath(), dir->path(), hostSection(host),
                                sections));
        int exitCode = -1;
        const QString output = run({QStringLiteral("--check-config"), configPath()}, &exitCode);
        QCOMPARE(output, line.isEmpty() ? QString() : line + QLatin1Char('\n'));
        QCOMPARE(exitCode, line.isEmpty() ? 0 : 1);
        QVERIFY(!QFile::exists(path(QStringLiteral("control"))));
    }

    void warnsAtStartAndReload_data()
    {
        wrongOnes();
        QTest::newRow("a load-list name that loads nothing")
            << QJsonObject()
            << loader({{QStringLiteral("load-list"),
                        QJsonArray{QStringLiteral("greeter"), QStringLiteral("absent")}}})
            << QStringLiteral("loader.load-list[1]: \"absent\" loaded nothing");
    }

    // The running host writes each finding as a warning when it reads its file: once at the
    // start, once more at a reload of the same file.
    void warnsAtStartAndReload()
    {
        QFETCH(QJsonObject, host);
        QFETCH(QJsonObject, sections);
        QFETCH(QString, line);
        QVERIFY(writeHostConfig(QStringLiteral(HOST_JSON_PATH), configPath(), dir->path(), host, sections));
        QProcess zanhost;
        // Its relative folders ("filesystem") in the test's folder, not beside other tests' hosts.
        zanhost.setWorkingDirectory(dir->path());
        zanhost.setStandardErrorFile(path(QStringLiteral("stderr.log")));
        zanhost.start(QStringLiteral(ZANHOST_PATH), {QStringLiteral("--config"), configPath()});
        QVERIFY(zanhost.waitForStarted(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("zanhost: running"), TestTimeout);
        const QByteArray warning = "zanhost: " + line.toUtf8() + '\n';
        ::kill(pid_t(zanhost.processId()), SIGHUP);
        // A file with a value of the wrong type is refused; the check has had its say all the same.
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("zanhost: configuration reloaded") ||
                                      log().contains("zanhost: reload refused"),
                                  log().constData(), TestTimeout);
        // The load list's names are looked up on the loader's thread, after the reload's line.
        if (!line.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(log().count(warning), 2, TestTimeout);
        ::kill(pid_t(zanhost.processId()), SIGTERM);
        QVERIFY(zanhost.waitForFinished(TestTimeout));
        QCOMPARE(zanhost.exitCode(), 0);
        const QByteArray text = log();
        if (line.isEmpty()) {
            for (const char* said : {": unknown ", ": expected ", " loaded nothing"})
                QVERIFY2(!text.contains(said), text.constData());
        } else {
            QVERIFY2(text.count(warning) == 2, text.constData());
        }
    }

    // The list of keys in --help comes from their description.
    void helpListsTheKeys()
    {
        int exitCode = -1;
        const QString help = run({QStringLiteral("--help")}, &exitCode);
        QCOMPARE(exitCode, 0);
        for (const char* key : {"\n  loader.load-list ", "\n  nats.servers ", "\n  zanhost.stop-grace "})
            QVERIFY2(help.contains(QLatin1String(key)), qPrintable(help));
    }

    // docs/configuration-keys.md is written by `zanhost --config-keys`; a key described anew,
    // or changed, fails here until the page is written again.
    void keysPageIsGenerated()
    {
        QFile page(QStringLiteral(KEYS_PAGE_PATH));
        QVERIFY(page.open(QIODevice::ReadOnly));
        int exitCode = -1;
        const QString table = run({QStringLiteral("--config-keys")}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(QString::fromUtf8(page.readAll()) == table,
                 "docs/configuration-keys.md is not what zanhost --config-keys prints: write it again with "
                 "zanhost --config-keys > docs/configuration-keys.md");
    }
};

QTEST_GUILESS_MAIN(tst_ZanHostConfig)
#include "tst_zanhostconfig.moc"
