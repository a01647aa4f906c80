// SPDX-License-Identifier: MIT
// The example host as a user runs it: a child process with real plug-in files, requests on
// its standard input, answers on its standard output, and signals to stop it.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// Malformed input never fails here: fromJson() gives a null document, whose object() is empty.
// Lookups on it then fall back to defaults, so a bad answer surfaces in the caller's comparison,
// not as a crash.
QJsonObject parseLine(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// "NAME VERSION" of each version of the greeter family that //zanbase/plugins shows, in its
// order, into `versions`; returns the name of the current one.
QString versionsShown(const QJsonObject& answer, QStringList* versions)
{
    // The caller polls with one list, so the names from the previous answer must go first. If no
    // greeter family is shown, the list stays empty and the returned name is empty too.
    versions->clear();
    QString current;
    const QJsonArray families =
        answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("plugins")).toArray();
    for (const QJsonValue& family : families) {
        if (family.toObject().value(QStringLiteral("library")) != QStringLiteral("greeter"))
            continue;
        current = family.toObject().value(QStringLiteral("current")).toString();
        const QJsonArray list = family.toObject().value(QStringLiteral("versions")).toArray();
        for (const QJsonValue& one : list) {
            const QJsonObject version = one.toObject();
            versions->append(version.value(QStringLiteral("name")).toString() + QLatin1Char(' ') +
                             version.value(QStringLiteral("version")).toString());
        }
    }
    return current;
}

// QFile::copy() refuses to overwrite, so a file already at the target is removed first. The result
// of the removal is ignored because having nothing there is the usual case; only the copy decides
// the return value.
bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

// Each test writes host.json, starts the host on it, talks to it through ask() and stops it with a
// signal, then judges exit status and standard error. The configuration must be written before
// start(), and the log is read after the process has ended so that it is complete. The folder in
// `dir` ties these steps together: it holds the configuration and the plug-in files, and is the
// host's working directory.
class tst_ZanHost : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString path(const QString& name) const { return dir->filePath(name); }

    // host.json with this test's "zanhost" section and folders; the members of `sections`
    // replace top-level sections, except "loader", whose members are merged.
    void writeConfig(const QJsonObject& hostSection, const QJsonObject& sections = QJsonObject())
    {
        // A failed QVERIFY returns from the function it stands in, here the helper. The failure is
        // recorded, but the calling test carries on with its next line. The same holds for
        // start().
        QVERIFY(writeHostConfig(QStringLiteral(HOST_JSON_PATH), path(QStringLiteral("host.json")),
                                dir->path(), hostSection, sections));
    }

    void start(QProcess& host, const QStringList& extra = {})
    {
        // Relative paths used by the host resolve inside the test's own folder, not in the
        // directory the test was launched from.
        host.setWorkingDirectory(dir->path());
        // `extra` goes after the configuration option: invokeOnce() ends up with --config, the
        // path, --invoke, the URL and possibly a JSON argument, each passed as a separate argument
        // with no shell quoting.
        host.start(QStringLiteral(ZANHOST_PATH),
                   QStringList{QStringLiteral("--config"), path(QStringLiteral("host.json"))} + extra);
        QVERIFY(host.waitForStarted(TestTimeout));
    }

    // Sends one request line and returns the one line of JSON it gets back.
    QJsonObject ask(QProcess& host, const QByteArray& line)
    {
        // Answers carry no request number that is checked here; they are matched by order alone.
        // So only one request may be outstanding, and each must yield exactly one line, or later
        // calls read the wrong answer.
        host.write(line + '\n');
        // waitForReadyRead() can return after part of a line, so canReadLine() decides when to
        // stop. The turns of up to 100 ms add up to about TestTimeout. These waits also push out
        // the written request, since no event loop runs in between.
        for (int i = 0; i < TestTimeout / 100 && !host.canReadLine(); ++i)
            host.waitForReadyRead(100);
        // QVERIFY cannot be used in a function that returns a value, so a timeout is reported as
        // an empty object. Callers notice because the members they expect are missing.
        if (!host.canReadLine())
            return {};
        return parseLine(host.readLine());
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // files left by another. Assigning `dir` destroys the previous QTemporaryDir object. If the
    // folder could not be made, the failure here keeps the test body from running with a null
    // `dir`.
    void init()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
    }

    // One host process goes through the whole sequence: answer from version 1, hot-deploy of
    // version 2, listing of both, scheduled ticks, scheduler status and a stop by signal. The
    // steps build on each other, so their order matters; the log checks at the end cover all of
    // it.
    void demonstration()
    {
        // The tick runs every 50 ms from the start, across the change of version, and is counted
        // further down through the "ticks" member of the hello reply.
        writeConfig(
            QJsonObject{{QStringLiteral("schedule"),
                         QJsonArray{QJsonObject{{QStringLiteral("url"), QStringLiteral("//greeter/tick")},
                                                {QStringLiteral("period"), 50},
                                                {QStringLiteral("repeat"), true}}}}});
        QProcess host;
        start(host);

        QStringList versions;
        QJsonObject answer = ask(host, "//greeter/hello {\"name\": \"test\"}");
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(answer.value(QStringLiteral("url")).toString(), QStringLiteral("//greeter/hello"));
        QJsonObject reply = answer.value(QStringLiteral("reply")).toObject();
        QCOMPARE(reply.value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(reply.value(QStringLiteral("greeting")).toString(), QStringLiteral("Hello, test!"));

        // A newer version dropped into the hot-deploy folder takes over in the same process.
        QVERIFY(
            copyFile(QStringLiteral(GREETER_V2_PATH), path(QStringLiteral("hot-deploy/greeter.dll.part"))));
        // The copy takes time, the rename within one folder does not: under its final name the
        // file appears complete. QFile::rename() fails if the target exists, so no greeter.dll may
        // be waiting in the folder already.
        QVERIFY(QFile::rename(path(QStringLiteral("hot-deploy/greeter.dll.part")),
                              path(QStringLiteral("hot-deploy/greeter.dll"))));
        int version = 1;
        // The take-over happens at some later moment, so the test polls. A missing answer or
        // version reads as 0, which is not 2 and simply leads to another try.
        for (int i = 0; i < TestTimeout / 100 && version != 2; ++i) {
            QTest::qWait(100);
            version = ask(host, "//greeter/hello")
                          .value(QStringLiteral("reply"))
                          .toObject()
                          .value(QStringLiteral("version"))
                          .toInt();
        }
        QCOMPARE(version, 2);
        QCOMPARE(host.state(), QProcess::Running);
        // Both builds of the one plug-in show their versions by name beside their file names
        // (the older one's entry is nameless while its unload waits in the loader's thread).
        QString stamped;
        QStringList expected;
        // `expected` is rebuilt from each answer because the new version's name is only known from
        // the host. It starts empty, which forces the first turn, and that one does not sleep. If
        // the current name were greeter.x, the list awaited would be "greeter.x 2.0.0", "greeter
        // 1.0.0".
        for (int i = 0; i < TestTimeout / 50 && (expected.isEmpty() || versions != expected); ++i) {
            QTest::qWait(i ? 50 : 0);
            stamped = versionsShown(ask(host, "//zanbase/plugins"), &versions);
            // The one serving first, then the older one, retired and still mapped.
            expected = QStringList{stamped + QStringLiteral(" 2.0.0"), QStringLiteral("greeter 1.0.0")};
        }
        QCOMPARE(versions, expected);
        // The comparison above would accept whatever name the host gave as current, as `expected`
        // was made from it. This pins its form: a suffix after "greeter.", distinct from the older
        // version's plain "greeter".
        QVERIFY2(stamped.startsWith(QLatin1String("greeter.")), qPrintable(stamped));

        // The scheduled activity reaches the new version's subscriber again and again.
        int ticks = 0;
        // Three ticks show repetition where one would only show a first run. The test asks for at
        // least three, since more may arrive between two requests.
        for (int i = 0; i < TestTimeout / 100 && ticks < 3; ++i) {
            QTest::qWait(50);
            ticks = ask(host, "//greeter/hello")
                        .value(QStringLiteral("reply"))
                        .toObject()
                        .value(QStringLiteral("ticks"))
                        .toInt();
        }
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));

        answer = ask(host, "//ZanScheduler/printd");
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
        const QJsonObject status =
            answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("ZanScheduler")).toObject();
        QVERIFY(status.contains(QStringLiteral("ZanDefaultScheduler")));
        // One schedule entry was configured, and the pool lists one element for it.
        // badScheduleEntriesAreSkipped() relies on the same relation to count the entries that
        // were accepted.
        QCOMPARE(status.value(QStringLiteral("Pool-ZanSchedulerThread")).toArray().size(), 1);

        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(20000));
        // A process killed by SIGTERM's default action is reported as CrashExit, so this shows
        // that the host handled the signal and ended by itself. It comes before the exit code,
        // which means something only after a normal exit.
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        // Reading drains the process's buffer, so the text is kept in a variable for all the
        // checks that follow.
        const QByteArray log = host.readAllStandardError();
        QVERIFY2(host.exitCode() == 0, log.constData());
        QVERIFY(QFile::exists(path(QStringLiteral("deployed/greeter.dll"))));
        // One line each at load with the version, and one for the hand-over between them.
        QVERIFY2(log.contains("[1] loaded: greeter (version 1.0.0)\n"), log.constData());
        const QByteArray loaded = "[1] loaded: " + stamped.toUtf8() + " (version 2.0.0)\n";
        QVERIFY2(log.contains(loaded), log.constData());
        const QByteArray handOver = "[1] hand-over from greeter (version 1.0.0) to " + stamped.toUtf8() +
                                    " (version 2.0.0): state carried\n";
        // Counted rather than searched for: a second hand-over between the same versions would
        // fail here. The trailing newline in the pattern also rules out further text after "state
        // carried".
        QCOMPARE(log.count(handOver), 1);
    }

    void stopsWithOneCall_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<int>("status");
        QTest::newRow("activities that end") << false << 0;
        QTest::newRow("an activity that never returns") << true << 4;
    }

    // SIGTERM stops the host through the emitter's shutdown() alone. An activity that cannot
    // end is given up after the configured grace period, named, and makes the exit status 4.
    void stopsWithOneCall()
    {
        QFETCH(bool, blocked);
        QFETCH(int, status);
        const auto activity = [](const char* url) {
            return QJsonObject{{QStringLiteral("url"), QLatin1String(url)},
                               {QStringLiteral("period"), 50},
                               {QStringLiteral("repeat"), true}};
        };
        QJsonArray schedule{activity("//greeter/tick")};
        QJsonArray loadList{QStringLiteral("greeter")};
        if (blocked) {
            // The plug-in needs both its file in the deployed folder and its name in the load
            // list. The list is passed whole, so greeter is named in it as well.
            loadList.append(QStringLiteral("blocking"));
            QVERIFY(copyFile(QStringLiteral(BLOCKING_PATH), path(QStringLiteral("deployed/blocking.dll"))));
            schedule.append(activity("//blocking/forever"));
        }
        // The 300 here and the period of 50 in the lambda come back in the log messages compared
        // below; changing either means changing those texts too.
        writeConfig(
            QJsonObject{{QStringLiteral("schedule"), schedule}},
            QJsonObject{{QStringLiteral("scheduler"), QJsonObject{{QStringLiteral("stop-grace"), 300}}},
                        {QStringLiteral("loader"), QJsonObject{{QStringLiteral("load-list"), loadList}}}});
        QProcess host;
        start(host);
        // Stopped only once the activities are under way (the blocked one inside its call).
        const QByteArray probe = blocked ? "//blocking/entered" : "//greeter/hello";
        bool ready = false;
        for (int i = 0; i < TestTimeout / 100 && !ready; ++i) {
            // The two rows are ready on different signs: the blocking plug-in's probe must answer
            // ok, while greeter must have counted at least one tick. A missing "ticks" reads as 0
            // and keeps the loop going.
            ready = blocked ? ask(host, probe).value(QStringLiteral("ok")).toBool()
                            : ask(host, probe)
                                      .value(QStringLiteral("reply"))
                                      .toObject()
                                      .value(QStringLiteral("ticks"))
                                      .toInt() > 0;
            if (!ready)
                QTest::qWait(50);
        }
        QVERIFY(ready);

        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(20000));
        // Giving up on an activity is still an orderly exit: even the row with status 4 must end
        // normally, not by a crash.
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        const QString log = QString::fromLocal8Bit(host.readAllStandardError());
        QVERIFY2(host.exitCode() == status, qPrintable(log));
        const QString name = QStringLiteral("ZanDbusActivity(//blocking/forever, ZanPeriodicSchedule(50))");
        // Comparing with `blocked` lets one check serve both rows: the message must be there when
        // an activity hangs and must be absent when none does.
        QCOMPARE(log.contains(
                     QStringLiteral("stop gave up after 300 ms on the activity %1, still running").arg(name)),
                 blocked);
        QCOMPARE(
            log.contains(QStringLiteral("zanhost: %1 was still running when the host stopped").arg(name)),
            blocked);
        // The checks above look for the blocked activity by name. This count also catches the host
        // giving up on another one, such as the greeter tick.
        QCOMPARE(log.count(QStringLiteral("gave up")), blocked ? 1 : 0);
    }

    void malformedLinesAreAnsweredAndSkipped_data()
    {
        QTest::addColumn<QByteArray>("line");
        // Each row breaks a different stage: an opening bracket in the host that is never closed,
        // JSON cut off before its value, and JSON that is valid but an array where an object is
        // needed.
        QTest::newRow("not a URL") << QByteArray("http://[broken {\"a\": 1}");
        QTest::newRow("invalid JSON") << QByteArray("//greeter/hello {\"name\": ");
        QTest::newRow("JSON not an object") << QByteArray("//greeter/hello [1, 2]");
    }

    void malformedLinesAreAnsweredAndSkipped()
    {
        QFETCH(QByteArray, line);
        writeConfig(QJsonObject());
        QProcess host;
        start(host);
        const QJsonObject answer = ask(host, line);
        QVERIFY(answer.value(QStringLiteral("error")).isString());
        // A bad line must produce exactly one answer. A second line for it would be read here in
        // place of the greeter's reply, and a host that had stopped would give none.
        QCOMPARE(ask(host, "//greeter/hello").value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(ask(host, "//nobody/here").value(QStringLiteral("ok")).toBool(), false);
        ::kill(pid_t(host.processId()), SIGINT);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 0);
    }

    void throwingRequestIsAnswered_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("report");
        QTest::newRow("std::exception")
            << QByteArray("//faulty/std {\"a\": 1}")
            << QStringLiteral("subscriber for //faulty/std threw: faulty plug-in broke; not handled");
        QTest::newRow("other exception")
            << QByteArray("//faulty/other")
            << QStringLiteral(
                   "subscriber for //faulty/other threw an exception that is no std::exception; not "
                   "handled");
    }

    // Regression: a plug-in's exception in a request went out of the host's event loop and
    // ended it. The request is answered as not handled, reported, and the host serves on.
    void throwingRequestIsAnswered()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, report);
        QVERIFY(copyFile(QStringLiteral(FAULTY_PATH), path(QStringLiteral("deployed/faulty.dll"))));
        writeConfig(
            QJsonObject(),
            QJsonObject{{QStringLiteral("loader"),
                         QJsonObject{{QStringLiteral("load-list"),
                                      QJsonArray{QStringLiteral("greeter"), QStringLiteral("faulty")}}}}});
        QProcess host;
        start(host);
        // The second round shows that the first exception left the subscriber reachable and the
        // host answering. It is also why the report is expected twice in the log.
        for (int i = 0; i < 2; ++i) {
            const QJsonObject answer = ask(host, line);
            // The default of true makes a missing "ok" fail, so an empty object from a timeout
            // cannot pass for the host's own refusal.
            QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
            QCOMPARE(answer.value(QStringLiteral("reply")).toObject(), QJsonObject());
        }
        QCOMPARE(ask(host, "//greeter/hello").value(QStringLiteral("ok")).toBool(), true);
        ::kill(pid_t(host.processId()), SIGINT);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
        const QString errors = QString::fromUtf8(host.readAllStandardError());
        QCOMPARE(errors.count(report), 2);
    }

    // A line that never ends must not grow the host's memory without bound.
    void overlongLineIsRefused()
    {
        writeConfig(QJsonObject());
        QProcess host;
        start(host);
        // 2 << 20 is 2,097,152 bytes of 'x', all within one line, so the newline that ask()
        // appends comes only after more than 2 MiB.
        const QByteArray huge = "//greeter/hello {\"name\": \"" + QByteArray(2 << 20, 'x') + "\"}";
        const QJsonObject answer = ask(host, huge);
        QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QLatin1String("longer than")));
        // The rest of the long line has to be discarded. Were its tail taken for a request, the
        // answer to that would arrive here first and the comparison would fail.
        QCOMPARE(ask(host, "//greeter/hello").value(QStringLiteral("ok")).toBool(), true);
        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 0);
    }

    void badConfiguration_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        // The text is {"logger": {] once unescaped. The inner brace is character 12 and the stray
        // bracket is character 13, hence the column in the message.
        QTest::newRow("invalid JSON")
            << QByteArray("{\"logger\": {]") << QStringLiteral("line 1, column 13: ");
        QTest::newRow("not an object") << QByteArray("[1, 2]") << QStringLiteral("not a JSON object");
        // Empty content is a marker: badConfiguration() then writes no file at all. An existing
        // but empty file therefore cannot be expressed as a row of this table.
        QTest::newRow("missing file") << QByteArray() << QStringLiteral("cannot read");
    }

    void badConfiguration()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        if (!content.isEmpty()) {
            // The block ends the file's life before the host starts; its destructor closes it and
            // flushes the buffered bytes, so the host reads the full content.
            QFile file(path(QStringLiteral("host.json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QProcess host;
        // This succeeds even with a bad file, because it waits only for the process to launch. The
        // refusal shows afterwards, when the host ends without a signal and with status 2.
        start(host);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(host.readAllStandardError());
        QVERIFY2(error.contains(path(QStringLiteral("host.json"))), qPrintable(error));
        QVERIFY2(error.contains(message), qPrintable(error));
        // --check-config says the same of the file, with the same status.
        QProcess check;
        // The path belongs to --check-config, so start() with its --config is not used. The
        // finding is read from standard output here, whereas the host started normally reports it
        // on standard error.
        check.start(QStringLiteral(ZANHOST_PATH),
                    {QStringLiteral("--check-config"), path(QStringLiteral("host.json"))});
        QVERIFY(check.waitForFinished(TestTimeout));
        QCOMPARE(check.exitCode(), 2);
        const QString said = QString::fromLocal8Bit(check.readAllStandardOutput());
        QVERIFY2(said.startsWith(path(QStringLiteral("host.json")) + QLatin1String(": ")) &&
                     said.contains(message),
                 qPrintable(said));
    }

    // One entry of the host's "schedule" before a good one: a bad entry is skipped with its
    // reason, and the good one runs all the same; an empty reason is an entry that runs too.
    void badScheduleEntriesAreSkipped_data()
    {
        QTest::addColumn<QJsonValue>("entry");
        // The text doubles as a switch: when empty, the entry is expected to be accepted, and
        // badScheduleEntriesAreSkipped() changes its counts accordingly.
        QTest::addColumn<QString>("why");
        const QString badUrl =
            QStringLiteral("\"url\" must be a bus URL with a host, such as //greeter/tick");
        const QString badPeriod = QStringLiteral("\"period\" must be a whole number of milliseconds above 0");
        const QString badRepeat = QStringLiteral("\"repeat\" must be true or false");
        const QString badTimes =
            QStringLiteral("\"from\" and \"to\" must both be times of the form hh:mm:ss");
        // A tick every 100 ms with `members` added or replaced.
        const auto tick = [](const QJsonObject& members) {
            QJsonObject entry{{QStringLiteral("url"), QStringLiteral("//greeter/tick")},
                              {QStringLiteral("period"), 100}};
            // insert() replaces an existing key, so {"period": 0} yields the tick URL with period
            // 0, while {"from": ...} is added beside the two defaults. Each row thus differs from
            // a valid entry only in the members it names.
            for (auto it = members.begin(); it != members.end(); ++it)
                entry.insert(it.key(), it.value());
            // The value must have exactly the column's type, QJsonValue; Qt Test does not convert
            // a QJsonObject when it is streamed into the row.
            return QJsonValue(entry);
        };
        QTest::newRow("not an object") << QJsonValue(5) << QStringLiteral("not an object");
        QTest::newRow("url not a string") << tick({{QStringLiteral("url"), 5}}) << badUrl;
        QTest::newRow("url without a host")
            << tick({{QStringLiteral("url"), QStringLiteral("/no-host")}}) << badUrl;
        QTest::newRow("period zero") << tick({{QStringLiteral("period"), 0}}) << badPeriod;
        QTest::newRow("repeat a string")
            << tick({{QStringLiteral("repeat"), QStringLiteral("yes")}}) << badRepeat;
        QTest::newRow("repeat a number") << tick({{QStringLiteral("repeat"), 1}}) << badRepeat;
        // A null is refused although leaving the key out is fine, as the good entry, which has no
        // "repeat", shows.
        QTest::newRow("repeat null") << tick({{QStringLiteral("repeat"), QJsonValue::Null}}) << badRepeat;
        QTest::newRow("from without to")
            << tick({{QStringLiteral("from"), QStringLiteral("08:00:00")}}) << badTimes;
        QTest::newRow("to without from")
            << tick({{QStringLiteral("to"), QStringLiteral("18:00:00")}}) << badTimes;
        QTest::newRow("from without seconds") << tick({{QStringLiteral("from"), QStringLiteral("08:00")},
                                                       {QStringLiteral("to"), QStringLiteral("18:00:00")}})
                                              << badTimes;
        QTest::newRow("to past midnight") << tick({{QStringLiteral("from"), QStringLiteral("08:00:00")},
                                                   {QStringLiteral("to"), QStringLiteral("25:00:00")}})
                                          << badTimes;
        QTest::newRow("from a number")
            << tick({{QStringLiteral("from"), 800}, {QStringLiteral("to"), QStringLiteral("18:00:00")}})
            << badTimes;
        QTest::newRow("cluster other than once") << tick({{QStringLiteral("cluster"), QStringLiteral("all")}})
                                                 << QStringLiteral("\"cluster\" must be \"once\"");
        // "cluster" is given its valid value here so that "when-alone" is the one thing wrong with
        // the entry.
        QTest::newRow("when-alone other than run or skip")
            << tick({{QStringLiteral("cluster"), QStringLiteral("once")},
                     {QStringLiteral("when-alone"), true}})
            << QStringLiteral("\"when-alone\" must be \"run\" or \"skip\"");
        QTest::newRow("once across the cluster, without a bridge")
            << tick({{QStringLiteral("repeat"), true},
                     {QStringLiteral("cluster"), QStringLiteral("once")},
                     {QStringLiteral("when-alone"), QStringLiteral("skip")}})
            << QString();
        // The window covers the day from its first second to its last, so the hour at which the
        // test runs hardly matters.
        QTest::newRow("from and to, a whole day")
            << tick({{QStringLiteral("repeat"), true},
                     {QStringLiteral("from"), QStringLiteral("00:00:00")},
                     {QStringLiteral("to"), QStringLiteral("23:59:59")}})
            << QString();
    }
    void badScheduleEntriesAreSkipped()
    {
        QFETCH(QJsonValue, entry);
        QFETCH(QString, why);
        const QJsonObject good{{QStringLiteral("url"), QStringLiteral("//greeter/tick")},
                               {QStringLiteral("period"), 1000}};
        // The entry under test comes first, which gives it the index 0 seen in the expected
        // message. The good one after it shows that skipping does not end the reading of the list.
        writeConfig(QJsonObject{{QStringLiteral("schedule"), QJsonArray{entry, good}}});
        QProcess host;
        start(host);
        QJsonObject answer = ask(host, "//ZanScheduler/printd");
        const QJsonArray threads = answer.value(QStringLiteral("reply"))
                                       .toObject()
                                       .value(QStringLiteral("ZanScheduler"))
                                       .toObject()
                                       .value(QStringLiteral("Pool-ZanSchedulerThread"))
                                       .toArray();
        // One element per accepted entry: a refused one leaves only the good entry, making 1, and
        // an accepted one makes 2.
        QCOMPARE(threads.size(), why.isEmpty() ? 2 : 1);
        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 0);
        const QString log = QString::fromLocal8Bit(host.readAllStandardError());
        // The scheduling's own line; the configuration check words it as a finding besides.
        QCOMPARE(log.count(QStringLiteral("schedule entry")), why.isEmpty() ? 0 : 1);
        if (!why.isEmpty())
            QVERIFY2(log.contains(QStringLiteral("schedule entry 0 skipped: ") + why), qPrintable(log));
    }

    void invokeOnce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("answered") << QStringList{QStringLiteral("--invoke"),
                                                 QStringLiteral("//greeter/hello"),
                                                 QStringLiteral("{\"name\": \"once\"}")}
                                  << 0;
        QTest::newRow("nobody there")
            << QStringList{QStringLiteral("--invoke"), QStringLiteral("//nobody/here")} << 1;
    }

    // With --invoke the host handles a single request from its arguments and ends by itself, so
    // nothing is written to its input and no signal is sent.
    void invokeOnce()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        writeConfig(QJsonObject());
        QProcess host;
        start(host, arguments);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), status);
        // The whole output is parsed as one document. Any extra line beside the answer would make
        // it invalid JSON and so an empty object, which fails the comparison in the answered row.
        const QJsonObject answer = parseLine(host.readAllStandardOutput().trimmed());
        // The exit status and the "ok" member must tell the same story: 0 with true, 1 with false.
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), status == 0);
        if (status == 0)
            QCOMPARE(
                answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("greeting")).toString(),
                QStringLiteral("Hello, once!"));
    }
};

// This main creates a QCoreApplication, so the tests need no display, yet QTest::qWait() still has
// an event loop to run.
QTEST_GUILESS_MAIN(tst_ZanHost)
#include "tst_zanhost.moc"
