// SPDX-License-Identifier: MIT
// The metrics text of //zanbase/metrics, checked by the exposition format's own checker and
// against the counts the test made, and the readiness of //zanbase/health with each reason.
#include "support/busprobe.h"
#include "support/messagecapture.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanDiagnostics.h>
#include <zanbase/ZanJobPool.h>
#include <zanbase/ZanLibrary.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanScheduler.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// The value of the sample `series` (name and labels, as written) in `text`; -1 when absent.
double sample(const QString& text, const QString& series)
{
    // Finds the first line that begins with the series text and reads the rest as the number.
    // Comment lines of the format begin with a hash, so they do not match.
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // The added space ends the match at the whole series: asking for zanbase_threads cannot
        // pick up a longer name that starts the same way.
        if (line.startsWith(series + QLatin1Char(' ')))
            return line.mid(series.size() + 1).toDouble();
    }
    // The counts checked here cannot be negative, so -1 keeps a missing sample apart from a
    // counter that is present at 0.
    return -1;
}

} // namespace

// Each test, and each data row, gets a fresh folder and message capture from init(). The test then
// puts plug-ins in the folder if it needs them, calls wire() to build the process under test, and
// reads it back through the bus with ask().
class tst_ZanMetrics : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<MessageCapture> capture;
    std::unique_ptr<Wiring> wiring;
    // Null until wire() has run; it is built on the emitter of the current wiring, so it must be
    // released before that wiring.
    QSharedPointer<ZanDiagnostics> diagnostics;

    // Needs the folder from init(), since the default loader paths point into it.
    void wire(const QJsonObject& extra = {})
    {
        QJsonObject configuration{
            {QStringLiteral("loader"),
             QJsonObject{{QStringLiteral("deployed"), dir->filePath(QStringLiteral("deployed"))},
                         {QStringLiteral("hot-deploy"), dir->filePath(QStringLiteral("hot-deploy"))}}}};
        // Top-level keys are replaced, not merged: an extra "loader" object holding only
        // "hot-deploy" also drops the default "deployed" path.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            configuration.insert(it.key(), it.value());
        wiring.reset(new Wiring(configuration, {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName,
                                                ZanDefaultJobPoolSet::TypeName, ZanDefaultDbus::TypeName,
                                                ZanDefaultLoader::TypeName, ZanDefaultScheduler::TypeName}));
        QVERIFY(wiring->complete());
        // The node name given here is the one readiness() expects back from the health reply.
        diagnostics = ZanDiagnostics::create(wiring->emitter, QStringLiteral("test-node"));
        QVERIFY(diagnostics);
    }

    // Sends an empty request and returns the reply even when the call failed. A caller that passes
    // no `ok` sees a failure only through absent values: missing text makes sample() give -1, and
    // a missing flag reads as false.
    QJsonObject ask(const char* path, bool* ok = nullptr)
    {
        QJsonObject request, reply;
        const bool answered = ZanDbus::invoke(
            wiring->client.dbus, QUrl(QLatin1String("//zanbase") + QLatin1String(path)), &request, &reply);
        if (ok)
            *ok = answered;
        return reply;
    }

    // The result of each call is dropped on purpose, as requests sent with `ok` false are meant to
    // be counted as failures. It makes no test assertion, so worker threads can run it.
    void call(const QString& url, bool ok, int times)
    {
        for (int i = 0; i < times; ++i) {
            QJsonObject request{{QStringLiteral("ok"), ok}}, reply;
            ZanDbus::invoke(wiring->client.dbus, QUrl(url), &request, &reply);
        }
    }

private Q_SLOTS:
    void init()
    {
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("deployed")));
        // Without this folder the health reply would carry the "hot deploy is not watching"
        // reason, and the rows that expect a ready process would fail.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("hot-deploy")));
        capture.reset(new MessageCapture);
    }

    // The order matters: diagnostics go before the wiring they were created on, events left queued
    // by the teardown run next, the capture outlasts both, and the folder is deleted last because
    // the loader was using it.
    void cleanup()
    {
        diagnostics.reset();
        wiring.reset();
        QCoreApplication::processEvents();
        capture.reset();
        dir.reset();
    }

    // Every kind of family with samples (a plug-in family, a pool whose name needs escaping,
    // counted bus addresses) passes the format's checker.
    void textPassesTheChecker()
    {
        QVERIFY(QFile::copy(QStringLiteral(VERSIONED_V1),
                            dir->filePath(QStringLiteral("deployed/versioned.dll"))));
        wire();
        const QSharedPointer<ZanLibrary> library =
            ZanLoader::load(wiring->client.loader, QStringLiteral("versioned"));
        QVERIFY(library);
        // A quote, a backslash and a newline are the three characters the format requires to be
        // escaped in a label value.
        const QSharedPointer<ZanJobPool> pool = ZanJobPoolSet::find(
            wiring->client.jobPoolSet, QStringLiteral("odd \"pool\" \\ name\nhere"), 1, 1000);
        QVERIFY(pool);
        const QSharedPointer<ZanDbusSubscriber> probe(new Probe);
        QVERIFY(ZanDbus::bind(wiring->client.dbus, QUrl(QStringLiteral("//probe")), probe));
        call(QStringLiteral("//probe/a"), true, 3);
        call(QStringLiteral("//probe/b"), false, 2);
        // Gives the scheduler families an activity to report; without one there would be no
        // labelled sample to look for.
        const QSharedPointer<ZanScheduledActivity> activity(
            new ZanDbusActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(60000)),
                                wiring->client.dbus, QUrl(QStringLiteral("//probe/a")), true));
        QVERIFY(ZanScheduler::schedule(wiring->client.scheduler, activity));
        // A failed check returns early from the test, so the guard makes sure the activity is
        // cancelled before cleanup() drops the scheduler.
        const auto cancel = qScopeGuard([&] { activity->cancel(); });

        bool ok = false;
        const QJsonObject reply = ask("/metrics", &ok);
        QVERIFY(ok);
        const QString text = reply.value(QStringLiteral("text")).toString();
        QVERIFY(text.contains(
            QStringLiteral("zanbase_plugin_serving{family=\"versioned\",version=\"versioned\"} 1")));
        QVERIFY(text.contains(QStringLiteral("zanbase_scheduler_activity_lateness_seconds{activity=")));
        QVERIFY(text.contains(QStringLiteral("zanbase_plugin_loads_total{family=\"versioned\"} 1")));
        // The zero must be written out: a family that loaded without failure still has its failure
        // counter.
        QVERIFY(text.contains(QStringLiteral("zanbase_plugin_failed_loads_total{family=\"versioned\"} 0")));
        QVERIFY(text.contains(QStringLiteral("zanbase_scheduler_activity_runs_total{activity=")));
        QVERIFY(text.contains(QStringLiteral("zanbase_scheduler_activity_failures_total{activity=")));
        QVERIFY2(text.contains(QStringLiteral("pool=\"odd \\\"pool\\\" \\\\ name\\nhere\"")),
                 qPrintable(text));

        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        // A missing checker fails the test rather than skipping it.
        QVERIFY2(!promtool.isEmpty(), "promtool is not installed (scripts/deps.sh installs it)");
        QProcess check;
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted(TestTimeout));
        check.write(text.toUtf8());
        // The checker reads its input to the end, so without this it would keep waiting and the
        // next line would time out.
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(TestTimeout));
        const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
        // Any output counts as a failure even with exit code 0, so lint remarks are caught too and
        // shown as the failure message.
        QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }

    // The counters are the requests made; the histogram holds the timed ones.
    void countsAndHistogram()
    {
        wire();
        const QSharedPointer<ZanDbusSubscriber> probe(new Probe);
        QVERIFY(ZanDbus::bind(wiring->client.dbus, QUrl(QStringLiteral("//probe")), probe));
        // With these numbers the probe gets 4 * 37 = 148 requests, of which 4 * 7 = 28 fail.
        const int threads = 4, served = 30, failed = 7;
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            // New threads matter for the timing check below, since each starts its own sequence of
            // requests at the first one. The constants need no capture because their values are
            // known at compile time.
            workers.append(QThread::create([this] {
                call(QStringLiteral("//probe/x"), true, served);
                call(QStringLiteral("//probe/y"), false, failed);
            }));
            workers.last()->start();
        }
        // All requests must be over before the metrics are read, or the exact counts below would
        // not hold.
        for (QThread* worker : qAsConst(workers))
            QVERIFY(worker->wait(TestTimeout));
        qDeleteAll(workers);

        const QString text = ask("/metrics").value(QStringLiteral("text")).toString();
        const QString probeLabel = QStringLiteral("{address=\"//probe\"}");
        const int all = threads * (served + failed);
        QCOMPARE(sample(text, QStringLiteral("zanbase_bus_requests_total") + probeLabel), double(all));
        QCOMPARE(sample(text, QStringLiteral("zanbase_bus_request_failures_total") + probeLabel),
                 double(threads * failed));
        // Each thread times its first request and one in 16 after it, whichever address it calls.
        const int timed = threads * ((served + failed + 15) / 16);
        // Each thread makes 37 requests and times numbers 1, 17 and 33: (37 + 15) / 16 is 3 in
        // whole numbers, so four threads give 12.
        QCOMPARE(sample(text, QStringLiteral("zanbase_bus_request_duration_seconds_count") + probeLabel),
                 double(timed));
        // The +Inf bucket takes in every timed request, so it must equal the count.
        QCOMPARE(
            sample(text, QStringLiteral(
                             "zanbase_bus_request_duration_seconds_bucket{address=\"//probe\",le=\"+Inf\"}")),
            double(timed));
        QVERIFY(sample(text, QStringLiteral("zanbase_bus_request_duration_seconds_sum") + probeLabel) > 0);
        // Buckets only grow.
        double previous = 0;
        // The multiline option lets ^ and $ match at each line of the text; without it they would
        // match only at the ends of the whole text.
        static const QRegularExpression bucket(
            QStringLiteral("^zanbase_bus_request_duration_seconds_bucket\\{address=\"//"
                           "probe\",le=\"[^\"]+\"\\} (\\d+)$"),
            QRegularExpression::MultilineOption);
        auto matches = bucket.globalMatch(text);
        int bands = 0;
        while (matches.hasNext()) {
            const double value = matches.next().captured(1).toDouble();
            // Buckets are cumulative, each including the ones below it, so equal neighbours are
            // fine but a drop is not.
            QVERIFY(value >= previous);
            previous = value;
            ++bands;
        }
        // Also catches a pattern that matches nothing, which would let the loop above pass without
        // checking a value. The +Inf bucket is one of the nine.
        QCOMPARE(bands, 9);
        // A fresh process may report 0; only the -1 of an absent sample fails here.
        QVERIFY(sample(text, QStringLiteral("zanbase_uptime_seconds")) >= 0);
#ifdef PROCESS_FIGURES
        QVERIFY(sample(text, QStringLiteral("zanbase_threads")) >= 1);
        QVERIFY(sample(text, QStringLiteral("zanbase_resident_memory_bytes")) > 0);
        QVERIFY(sample(text, QStringLiteral("zanbase_open_files")) >= 3);
#else
        // Unknown figures are left out, not given as a value.
        QVERIFY(!text.contains(QStringLiteral("zanbase_threads")));
#endif
    }

    // An empty reason stands for a ready process; otherwise the text must be the sole reason
    // reported, word for word.
    void readiness_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ready") << QJsonObject() << QString();
        QTest::newRow("hot-deploy folder missing")
            << QJsonObject{{QStringLiteral("loader"), QJsonObject{{QStringLiteral("hot-deploy"),
                                                                   QStringLiteral("/nonexistent/zan-hot")}}}}
            << QStringLiteral("hot deploy is not watching: the folder /nonexistent/zan-hot does not exist");
        QTest::newRow("cluster configured, no bridge")
            << QJsonObject{{QStringLiteral("nats"),
                            QJsonObject{{QStringLiteral("servers"),
                                         QJsonArray{QStringLiteral("nats://127.0.0.1:4222")}}}}}
            << QStringLiteral("the cluster is configured but its bridge is not running");
        // The "nats" key alone does not count as a configured cluster; the server list must have
        // an entry.
        QTest::newRow("cluster without servers is not configured")
            << QJsonObject{{QStringLiteral("nats"), QJsonObject{{QStringLiteral("servers"), QJsonArray()}}}}
            << QString();
    }
    void readiness()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(QString, reason);
        wire(extra);
        bool ok = false;
        const QJsonObject health = ask("/health", &ok);
        QVERIFY(ok);
        // Stays true in the rows that are not ready: the health request itself succeeds, and
        // readiness is told apart by "ready" and "reasons".
        QCOMPARE(health.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(health.value(QStringLiteral("node")).toString(), QStringLiteral("test-node"));
        QCOMPARE(health.value(QStringLiteral("ready")).toBool(), reason.isEmpty());
        // The whole array is compared, so an unexpected second reason fails the row as well.
        const QJsonArray expected = reason.isEmpty() ? QJsonArray() : QJsonArray{reason};
        QCOMPARE(health.value(QStringLiteral("reasons")).toArray(), expected);
    }

    // A load under way makes the process not ready until it is done.
    void notReadyWhileLoading()
    {
        QVERIFY(QFile::copy(QStringLiteral(SLOW_PATH), dir->filePath(QStringLiteral("deployed/slow.dll"))));
        wire();
        const QString previous = QDir::currentPath();
        // The marker files slow.entered and slow.release are exchanged in the test's folder, so it
        // is made the current directory before the load starts.
        QVERIFY(QDir::setCurrent(dir->path()));
        const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
        ZanLoader* loader = wiring->client.loader;
        // The load does not return until it is released, so it runs on its own thread while this
        // one asks for the health.
        QThread* loading = QThread::create([loader] { ZanLoader::load(loader, QStringLiteral("slow")); });
        loading->start();
        // Guards run in reverse order, so this one ends the load before the current directory is
        // restored. After a failed check it creates the release file itself, so the thread is not
        // left waiting; on the normal path the thread is already done and is only deleted.
        const auto join = qScopeGuard([&] {
            QFile release(dir->filePath(QStringLiteral("slow.release")));
            release.open(QIODevice::WriteOnly);
            loading->wait(TestTimeout);
            delete loading;
        });
        // Waiting for the marker makes sure the load is under way before the health is asked;
        // asking sooner could see the state before it began.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir->filePath(QStringLiteral("slow.entered"))), TestTimeout);
        const QJsonObject health = ask("/health");
        QCOMPARE(health.value(QStringLiteral("ready")).toBool(), false);
        // The exact reason matters, because "ready" would also read as false if the request had
        // failed.
        QCOMPARE(health.value(QStringLiteral("reasons")).toArray(),
                 QJsonArray{QStringLiteral("the load list is not done: loading slow")});

        // The file is left empty, as its existence is the signal.
        QFile release(dir->filePath(QStringLiteral("slow.release")));
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        // The load must have returned before the second question, which expects the reason to be
        // gone.
        QVERIFY(loading->wait(TestTimeout));
        QCOMPARE(ask("/health").value(QStringLiteral("ready")).toBool(), true);
    }
};

QTEST_MAIN(tst_ZanMetrics)
#include "tst_zanmetrics.moc"
