// SPDX-License-Identifier: MIT
// The host as a service runs it, a child process with real files: its log lines under the
// journal, the reload of its configuration on SIGHUP, the signals that must not end it, and
// its command line.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// `base` with the members of `changes` put in, objects member by member.
QJsonObject merged(QJsonObject base, const QJsonObject& changes)
{
    // Works on the by-value copy `base`, so the caller's object stays as it was. With
    // {"logger":{"log":{"zanbase":7}}} as base and {"logger":{"log":{"zanbase":1}}} as changes, it
    // recurses through "logger" and "log" and replaces just the mask, leaving the neighbours of
    // each level in place.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // The recursion needs an object on both sides. A key missing from `base` gives an
        // undefined value, which is no object, so the change goes in whole. Arrays are replaced
        // too, not joined: an empty "schedule" array removes the entries.
        if (it.value().isObject() && base.value(it.key()).isObject())
            base.insert(it.key(), merged(base.value(it.key()).toObject(), it.value().toObject()));
        else
            base.insert(it.key(), it.value());
    }
    return base;
}

// The periods of the two entries differ, so that a log line quoting the start of an entry tells
// which one it means.
const QJsonObject tick{{QStringLiteral("url"), QStringLiteral("//greeter/tick")},
                       {QStringLiteral("period"), 1000},
                       {QStringLiteral("repeat"), true}};
// QJsonObject keeps its keys sorted, so this entry prints as
// {"period":60000,"repeat":true,"url":...}; the reload rows rely on "period" coming first.
const QJsonObject hello{{QStringLiteral("url"), QStringLiteral("//greeter/hello")},
                        {QStringLiteral("period"), 60000},
                        {QStringLiteral("repeat"), true}};

// An object with the one member `name`. Nested calls build a path: section("logger",
// section("log", {{"zanbase", 1}})) is {"logger":{"log":{"zanbase":1}}}.
QJsonObject section(const QString& name, const QJsonObject& members)
{
    return QJsonObject{{name, members}};
}

} // namespace

// Each test that runs the host goes through writeConfig(), start(), requests with ask() or
// signals, and then stop(). Standard error goes to a file that log() reads again at each call,
// which leaves standard output to the answer lines that ask() reads.
class tst_ZanHostService : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // One object serves all rows in turn, so it must be back in NotRunning before the next
    // start(): QProcess does not start a second process while one runs.
    QProcess host;

    // Needs the folder that init() makes.
    QString path(const QString& name) const { return dir->filePath(name); }
    QString logPath() const { return path(QStringLiteral("stderr.log")); }

    // A failed check here returns from this helper alone; the calling test goes on, with the
    // failure recorded.
    void writeConfig(const QJsonObject& hostSection, const QJsonObject& sections = QJsonObject())
    {
        QVERIFY(writeHostConfig(QStringLiteral(HOST_JSON_PATH), path(QStringLiteral("host.json")),
                                dir->path(), hostSection, sections));
    }

    // Starts the host serving, its standard error into logPath(), and waits until it runs.
    void start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        // Set at each start because the QProcess is shared: a JOURNAL_STREAM given to one row
        // would otherwise reach the next.
        host.setProcessEnvironment(environment);
        // The default mode truncates an existing file rather than replacing it, so its inode stays
        // the same. journalPriorities() depends on this, as it puts the inode into the environment
        // before the start.
        host.setStandardErrorFile(logPath());
        host.setWorkingDirectory(dir->path());
        host.start(QStringLiteral(ZANHOST_PATH),
                   {QStringLiteral("--config"), path(QStringLiteral("host.json"))});
        // This shows just that the process was launched; the log line awaited next shows that it
        // serves, and the tests send their signals after that.
        QVERIFY(host.waitForStarted(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("zanhost: running"), TestTimeout);
    }

    // Opens the file anew each time and returns all of it, so polling callers see what the host
    // has added since. A file that cannot be opened reads as empty, which to them means "not yet".
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // One request on standard input, and the reply of its answer line.
    QJsonObject ask(const QByteArray& line)
    {
        host.write(line + '\n');
        // Tests for a whole line before each wait, so an answer already buffered costs no time.
        // The bound is a number of waits: a timeout of 5000 would allow 50 of up to 100 ms, each
        // ending early when data comes.
        for (int i = 0; i < TestTimeout / 100 && !host.canReadLine(); ++i)
            host.waitForReadyRead(100);
        // Reading takes the line out of the buffer, so the next request meets its own answer. With
        // no answer, or one that is not JSON, each step yields an empty value and the caller gets
        // an empty object.
        return QJsonDocument::fromJson(host.readLine()).object().value(QStringLiteral("reply")).toObject();
    }

    // The mask the running host reports, not the one in the file. -1 stands for no "zanbase"
    // logger or no usable answer, and equals none of the masks the tests expect.
    int zanbaseMask()
    {
        const QJsonArray loggers = ask("//zanbase/loggers").value(QStringLiteral("loggers")).toArray();
        for (const QJsonValue& logger : loggers) {
            if (logger.toObject().value(QStringLiteral("name")).toString() == QLatin1String("zanbase"))
                return logger.toObject().value(QStringLiteral("mask")).toInt();
        }
        return -1;
    }

    // The names in the order the host lists them.
    QStringList activities()
    {
        QStringList names;
        const QJsonArray list = ask("//zanbase/scheduler").value(QStringLiteral("activities")).toArray();
        for (const QJsonValue& activity : list)
            names.append(activity.toObject().value(QStringLiteral("name")).toString());
        return names;
    }

    // Asks for an orderly end with SIGTERM and requires exit code 0. Once it has succeeded the
    // process is gone and its log is complete.
    void stop()
    {
        ::kill(host.processId(), SIGTERM);
        QVERIFY(host.waitForFinished(TestTimeout));
        // Checked before the exit code, which means something only after a normal exit.
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }

private Q_SLOTS:
    // Runs before each data row, so no configuration or log of an earlier row is seen by the next.
    void init()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
    }

    // Runs after failed rows too, where stop() may not have been reached. Waiting after the kill
    // lets the shared QProcess start again; after a successful stop() there is nothing to do.
    void cleanup()
    {
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished(TestTimeout);
        }
    }

    // "stderr" and "other" are keywords the test turns into a device and inode; an empty string
    // leaves the variable unset, and other text is passed on as it is.
    void journalPriorities_data()
    {
        QTest::addColumn<QString>("stream");
        QTest::addColumn<bool>("prefixed");
        QTest::newRow("standard error is the journal") << QStringLiteral("stderr") << true;
        // A stream systemd made for a parent process: the host's standard error is elsewhere.
        QTest::newRow("another stream") << QStringLiteral("other") << false;
        QTest::newRow("no journal") << QString() << false;
        QTest::newRow("malformed") << QStringLiteral("1:") << false;
    }

    // Under the journal each line carries its priority; elsewhere the lines stay as they are.
    void journalPriorities()
    {
        QFETCH(QString, stream);
        QFETCH(bool, prefixed);
        // A warning (the bad entry), info ("running") and named lines (debug).
        writeConfig(QJsonObject{{QStringLiteral("schedule"), QJsonArray{QStringLiteral("not an entry")}}});
        // The file has to exist before the host starts, since its device and inode go into the
        // host's environment.
        QFile file(logPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        struct stat status;
        QVERIFY(::stat(QFile::encodeName(logPath()).constData(), &status) == 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The test may itself run under systemd and have inherited this variable, which would
        // spoil the row without a journal.
        environment.remove(QStringLiteral("JOURNAL_STREAM"));
        // systemd writes the variable as device:inode in decimal. With device 2049 and inode 131,
        // "stderr" gives 2049:131, a match, and "other" gives 2049:132, which differs in the inode
        // alone.
        if (stream == QLatin1String("stderr"))
            environment.insert(QStringLiteral("JOURNAL_STREAM"),
                               QStringLiteral("%1:%2").arg(status.st_dev).arg(status.st_ino));
        else if (stream == QLatin1String("other"))
            environment.insert(QStringLiteral("JOURNAL_STREAM"),
                               QStringLiteral("%1:%2").arg(status.st_dev).arg(status.st_ino + 1));
        else if (!stream.isEmpty())
            environment.insert(QStringLiteral("JOURNAL_STREAM"), stream);
        start(environment);
        // Stopping before the log is read makes sure that the last line is there and whole, as the
        // check of each line needs.
        stop();
        const QByteArray text = log();
        const QByteArray warning = "zanhost: schedule entry 0 skipped: not an object\n";
        const QByteArray info = "zanhost: running\n";
        // Begins at the bracket closing an earlier field, so what stands before it is not
        // compared.
        const QByteArray named = "] [zanbase] [1] loaded: greeter (version 1.0.0)\n";
        if (prefixed) {
            // The prefixes are syslog levels: 4 is warning, 6 info and 7 debug.
            const QByteArray prefixedWarning = "<4>" + warning;
            const QByteArray prefixedInfo = "\n<6>" + info;
            // The leading newline ties the match to the start of a line. The warning may also be
            // the first line of the file, hence the second form in the check below.
            const QByteArray laterWarning = '\n' + prefixedWarning;
            QVERIFY2(text.contains(laterWarning) || text.startsWith(prefixedWarning), text.constData());
            QVERIFY2(text.contains(prefixedInfo), text.constData());
            QVERIFY2(text.contains(named) && text.contains("\n<7>["), text.constData());
            // The greeter plug-in writes through the host's handler too: every line has one.
            for (const QByteArray& line : text.split('\n'))
                QVERIFY2(line.isEmpty() || line.startsWith('<'), text.constData());
        } else {
            // With the newline directly before "zanhost: running", a prefix in between would make
            // this fail.
            const QByteArray infoLine = '\n' + info;
            QVERIFY2(text.contains(warning) && text.contains(infoLine) && text.contains(named),
                     text.constData());
            QVERIFY2(!text.contains("<4>") && !text.contains("<6>") && !text.contains("<7>"),
                     text.constData());
        }
    }

    void reloads_data()
    {
        // `changes` is merged into the running configuration, unless `content` is not empty: then
        // that text becomes the whole file. The other columns are the log text to wait for, and
        // the mask and activities expected afterwards.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QStringList>("scheduled");
        const QString logger = QStringLiteral("logger");
        const QString zanhost = QStringLiteral("zanhost");
        // Lowers the mask from 7 to 1. Joined to an invalid setting it acts as a probe: a mask
        // still at 7 shows that the valid part was not applied either.
        const QJsonObject quiet =
            section(logger, section(QStringLiteral("log"), {{QStringLiteral("zanbase"), 1}}));
        const QStringList ticking{QStringLiteral("//greeter/tick")};
        QTest::newRow("log mask") << quiet << QByteArray()
                                  << QStringLiteral("reloaded: logger.log.zanbase: 7 -> 1") << 1 << ticking;
        // The array replaces the old one, so `tick` is listed again to stay scheduled.
        QTest::newRow("schedule entry added")
            << section(zanhost, {{QStringLiteral("schedule"), QJsonArray{tick, hello}}}) << QByteArray()
            << QStringLiteral("reloaded: schedule: + {\"period\":60000") << 7
            << QStringList{QStringLiteral("//greeter/tick"), QStringLiteral("//greeter/hello")};
        QTest::newRow("schedule entry removed")
            << section(zanhost, {{QStringLiteral("schedule"), QJsonArray{}}}) << QByteArray()
            << QStringLiteral("reloaded: schedule: - {\"period\":1000") << 7 << QStringList();
        QTest::newRow("stop grace") << section(zanhost, {{QStringLiteral("stop-grace"), 300}}) << QByteArray()
                                    << QStringLiteral("reloaded: zanhost.stop-grace: 5000 -> 300") << 7
                                    << ticking;
        // Three braces open and one closes. The text is 33 characters long, so the column named is
        // that of its last character.
        QTest::newRow("syntax error refused, the old configuration stays")
            << QJsonObject() << QByteArray("{\"logger\": {\"log\": {\"zanbase\": 1}")
            << QStringLiteral("host.json: line 1, column 33: ") << 7 << ticking;
        // Nothing of a refused file is applied, not even its valid parts.
        QTest::newRow("wrong type refused, nothing half-applied")
            << merged(quiet, section(zanhost, {{QStringLiteral("stop-grace"), QStringLiteral("soon")}}))
            << QByteArray() << QStringLiteral("reload refused, the configuration in force stays: ") << 7
            << ticking;
        // Unlike the refused rows, this one expects mask 1: the key that needs a restart does not
        // hold back the others.
        QTest::newRow("restart-only key named and left, the rest applied")
            << merged(quiet, section(QStringLiteral("loader"),
                                     {{QStringLiteral("deployed"), QStringLiteral("/nowhere")}}))
            << QByteArray() << QStringLiteral("left as they were until a restart: loader.deployed\n") << 1
            << ticking;
        QTest::newRow("keep-versions")
            << section(QStringLiteral("loader"), {{QStringLiteral("keep-versions"), 2}}) << QByteArray()
            << QStringLiteral("reloaded: loader.keep-versions: (none) -> 2") << 7 << ticking;
        QTest::newRow("keep-versions of the wrong type refused")
            << merged(quiet, section(QStringLiteral("loader"), {{QStringLiteral("keep-versions"), -1}}))
            << QByteArray() << QStringLiteral("\"loader\".\"keep-versions\" must be a whole number") << 7
            << ticking;
    }

    // SIGHUP reads the file again: what can change live does, the rest is named or refused.
    void reloads()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QByteArray, content);
        QFETCH(QString, logged);
        QFETCH(int, mask);
        QFETCH(QStringList, scheduled);
        // The starting point the rows count from: `tick` scheduled, and the 5000 that the "stop
        // grace" row sees change to 300.
        writeConfig(QJsonObject{{QStringLiteral("schedule"), QJsonArray{tick}},
                                {QStringLiteral("stop-grace"), 5000}});
        start();
        // Pins the mask before the reload, so that a 7 afterwards means unchanged.
        QCOMPARE(zanbaseMask(), 7);
        QFile file(path(QStringLiteral("host.json")));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Starts from the file as written, so a row changes just what it names. Rewriting it in
        // place also keeps its owner and mode, which the host checks on a reload.
        const QJsonObject running = QJsonDocument::fromJson(file.readAll()).object();
        // Also moves the position back to 0, so the new text starts at the beginning of the file.
        QVERIFY(file.resize(0));
        file.write(content.isEmpty() ? QJsonDocument(merged(running, changes)).toJson() : content);
        // Closing flushes the text, which must be on file before the signal makes the host read
        // it.
        file.close();
        ::kill(host.processId(), SIGHUP);
        // The signal returns before the host has acted on it, so the log line is what tells that
        // the reload was handled; the mask is asked for after that.
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains(logged.toUtf8()), log().constData(), TestTimeout);
        QCOMPARE(zanbaseMask(), mask);
        // A cancelled activity ends on its own thread.
        const auto matches = [&] {
            // The count rules out extra activities and the filter finds each expected URL. It
            // matches a substring, so a name may hold more than the URL.
            const QStringList names = activities();
            bool all = names.size() == scheduled.size();
            for (const QString& url : qAsConst(scheduled))
                all = all && !names.filter(url).isEmpty();
            return all;
        };
        QTRY_VERIFY_WITH_TIMEOUT(matches(), TestTimeout);
        // The host must still answer requests, after a refused reload as well.
        QCOMPARE(ask("//greeter/hello").value(QStringLiteral("greeting")).isString(), true);
        stop();
    }

    // A configuration file others may write is not read again: the one in force stays.
    void untrustedConfigurationNotReloaded()
    {
        writeConfig({});
        start();
        const QString file = path(QStringLiteral("host.json"));
        // Done after the start, so the first load saw the old mode. Adding write for others turns
        // 0644 into 0646, the mode the message must name.
        QVERIFY(QFile::setPermissions(file, QFile::permissions(file) | QFile::WriteOther));
        ::kill(host.processId(), SIGHUP);
        // The path is escaped because it becomes part of a pattern, where its dots would match any
        // character. The owner must be the user running the test; the group may be any number.
        const QRegularExpression refusal(
            QStringLiteral("reload refused, the configuration in force stays: %1: the "
                           "file %1 is owned by uid %2 and gid \\d+ with mode 0646")
                .arg(QRegularExpression::escape(file))
                .arg(::geteuid()));
        QTRY_VERIFY2_WITH_TIMEOUT(refusal.match(QString::fromUtf8(log())).hasMatch(), log().constData(),
                                  TestTimeout);
        QCOMPARE(ask("//greeter/hello").value(QStringLiteral("greeting")).isString(), true);
        stop();
    }

    // Neither ends the host (they did, with 138 and 140).
    void userSignalsDoNotEndTheHost()
    {
        writeConfig({});
        start();
        ::kill(host.processId(), SIGUSR1);
        ::kill(host.processId(), SIGUSR2);
        // The default action of both signals is to end the process, which a shell reports as 128
        // plus the signal number: 128 + 10 = 138 and 128 + 12 = 140. Here the wait has to time
        // out.
        QVERIFY(!host.waitForFinished(300));
        QCOMPARE(ask("//greeter/hello").value(QStringLiteral("greeting")).isString(), true);
        stop();
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        const QString config = QStringLiteral("--config");
        const QString connect = QStringLiteral("--connect");
        // Stops before the Qt version, which depends on the build.
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                                 << QStringLiteral("zanhost " ZANHOST_VERSION " (zanbase on Qt ");
        QTest::newRow("help names --connect's URL")
            << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("[URL]");
        QTest::newRow("help has the exit codes")
            << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("\n  64  a bad command line\n");
        // A bad command line has its own code: 1 is a request answered with false.
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")} << 64
                                        << QStringLiteral("Unknown option 'frobnicate'");
        QTest::newRow("option without its value")
            << QStringList{config} << 64 << QStringLiteral("Missing value");
        QTest::newRow("no configuration")
            << QStringList{} << 64 << QStringLiteral("--config FILE is required");
        QTest::newRow("stray argument")
            << QStringList{config, QStringLiteral("host.json"), QStringLiteral("extra")} << 64
            << QStringLiteral("unexpected argument \"extra\"");
        QTest::newRow("--connect without a URL")
            << QStringList{connect, QStringLiteral("control")} << 64 << QStringLiteral("needs a URL");
        // Code 2 is for a well-formed command line whose connection fails, as against 64. No
        // missing.sock is made in the folder, while the host.json of the next row is there as a
        // regular file.
        QTest::newRow("--connect to nothing")
            << QStringList{connect, QStringLiteral("missing.sock"), QStringLiteral("//zanbase/health")} << 2
            << QStringLiteral("there is no control socket at ");
        QTest::newRow("--connect to a file")
            << QStringList{connect, QStringLiteral("host.json"), QStringLiteral("//zanbase/health")} << 2
            << QStringLiteral("host.json is not a socket");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        writeConfig({});
        // A process of its own: these runs are expected to end by themselves, and `host` stays
        // unstarted.
        QProcess command;
        // Lets the rows name host.json and missing.sock by relative paths.
        command.setWorkingDirectory(dir->path());
        command.start(QStringLiteral(ZANHOST_PATH), arguments);
        QVERIFY(command.waitForFinished(TestTimeout));
        // Both streams are joined, so a row need not say which one carries its text.
        const QString text =
            QString::fromLocal8Bit(command.readAllStandardOutput() + command.readAllStandardError());
        QCOMPARE(command.exitStatus(), QProcess::NormalExit);
        QVERIFY2(command.exitCode() == exitCode, qPrintable(text));
        QVERIFY2(text.contains(output), qPrintable(text));
        // Messages must be in the host's own words, without the name of the Qt class.
        QVERIFY2(!text.contains(QLatin1String("QLocalSocket")), qPrintable(text));
    }
};

// A QCoreApplication is enough for QProcess and the QTRY checks, so the test runs without a
// display.
QTEST_GUILESS_MAIN(tst_ZanHostService)
#include "tst_zanhostservice.moc"
