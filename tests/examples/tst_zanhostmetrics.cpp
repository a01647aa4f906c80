// SPDX-License-Identifier: MIT
// The host's metrics over HTTP as a monitoring system scrapes them: a real host process with
// --metrics (or its "zanhost" section's "metrics"), scraped with an HTTP client while requests
// run on its standard input.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace {

// The sample `series` of a metrics text; 0 when absent (a counter not counted yet).
double sample(const std::string& text, const QString& series)
{
    for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
        if (line.startsWith(series + QLatin1Char(' ')))
            return line.mid(series.size() + 1).toDouble();
    }
    return 0;
}

const QString greeterRequests = QStringLiteral("zanbase_bus_requests_total{address=\"//greeter\"}");

} // namespace

class tst_ZanHostMetrics : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QProcess> host;
    QByteArray log;

    // Starts the host and waits for its metrics line; the port bound, or -1.
    int startHost(const QJsonObject& hostSection, const QStringList& extra)
    {
        if (!writeHostConfig(QStringLiteral(HOST_JSON_PATH), dir->filePath(QStringLiteral("host.json")),
                             dir->path(), hostSection))
            return -1;
        host.reset(new QProcess);
        host->setWorkingDirectory(dir->path());
        host->start(QStringLiteral(ZANHOST_PATH),
                    QStringList{QStringLiteral("--config"), dir->filePath(QStringLiteral("host.json"))} +
                        extra);
        if (!host->waitForStarted(TestTimeout))
            return -1;
        static const QRegularExpression bound(
            QStringLiteral("metrics at http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        const QDeadlineTimer deadline(TestTimeout);
        while (!deadline.hasExpired() && host->state() == QProcess::Running) {
            host->waitForReadyRead(100);
            log += host->readAllStandardError();
            const QRegularExpressionMatch match = bound.match(QString::fromUtf8(log));
            if (match.hasMatch())
                return match.captured(1).toInt();
        }
        return -1;
    }

private Q_SLOTS:
    void init()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
        log.clear();
    }

    void cleanup()
    {
        if (host && host->state() != QProcess::NotRunning) {
            host->kill();
            host->waitForFinished(TestTimeout);
        }
        host.reset();
        dir.reset();
    }

    // A scraper keeps scraping while the requests run; it sees the count only grow, and at the
    // end it has grown by the requests made.
    void countersMoveByTheRequests_data()
    {
        QTest::addColumn<QJsonObject>("hostSection");
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("--metrics PORT")
            << QJsonObject() << QStringList{QStringLiteral("--metrics"), QStringLiteral("0")};
        QTest::newRow("the zanhost section")
            << QJsonObject{{QStringLiteral("metrics"), QStringLiteral("127.0.0.1:0")}} << QStringList();
    }
    void countersMoveByTheRequests()
    {
        QFETCH(QJsonObject, hostSection);
        QFETCH(QStringList, extra);
        const int port = startHost(hostSection, extra);
        QVERIFY2(port > 0, log.constData());
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(TestTimeout / 1000);
        const httplib::Result first = client.Get("/metrics");
        QVERIFY(first);
        QCOMPARE(first->status, 200);
        QVERIFY(first->get_header_value("Content-Type").find("version=0.0.4") != std::string::npos);
        const double before = sample(first->body, greeterRequests);

        const int requests = 40;
        std::atomic<bool> done{false};
        std::atomic<int> scrapes{0}, faults{0};
        std::thread scraper([&] {
            httplib::Client own("127.0.0.1", port);
            double last = before;
            while (!done.load()) {
                const httplib::Result result = own.Get("/metrics");
                const double now =
                    result && result->status == 200 ? sample(result->body, greeterRequests) : -1;
                if (now < last || now > before + requests)
                    faults.fetch_add(1);
                last = now < 0 ? last : now;
                scrapes.fetch_add(1);
            }
        });
        for (int i = 0; i < requests; ++i)
            QCOMPARE(askStandardInput(host.get(), QByteArrayLiteral("//greeter/hello {\"name\": \"m\"}"))
                         .value(QStringLiteral("ok"))
                         .toBool(),
                     true);
        done = true;
        scraper.join();
        QVERIFY(scrapes.load() > 0);
        QCOMPARE(faults.load(), 0);

        const httplib::Result last = client.Get("/metrics");
        QVERIFY(last);
        QCOMPARE(sample(last->body, greeterRequests), before + requests);
        // Each line worker times one request in 16, its first included.
        const double timed = sample(
            last->body, QStringLiteral("zanbase_bus_request_duration_seconds_count{address=\"//greeter\"}"));
        QVERIFY(timed >= 1 && timed <= before + requests);
        QCOMPARE(client.Get("/elsewhere")->status, 404);

        ::kill(pid_t(host->processId()), SIGTERM);
        QVERIFY(host->waitForFinished(TestTimeout));
        QCOMPARE(host->exitCode(), 0);
    }

    // The same text over the bus, as the control socket and standard input answer it.
    void metricsOverTheBus()
    {
        QVERIFY(startHost({}, {QStringLiteral("--metrics"), QStringLiteral("0")}) > 0);
        const QJsonObject answer = askStandardInput(host.get(), QByteArrayLiteral("//zanbase/metrics"));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
        QVERIFY(answer.value(QStringLiteral("reply"))
                    .toObject()
                    .value(QStringLiteral("text"))
                    .toString()
                    .contains(QStringLiteral("# TYPE zanbase_bus_requests_total counter")));
    }

    // An address that is not ADDRESS:PORT, or one that cannot be bound, ends the host with 2.
    void badAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("no port") << "localhost";
        QTest::newRow("port out of range") << "70000";
        QTest::newRow("not a local address") << "192.0.2.1:0";
    }
    void badAddress()
    {
        QFETCH(QString, address);
        QCOMPARE(startHost({}, {QStringLiteral("--metrics"), address}), -1);
        QVERIFY(host->state() == QProcess::NotRunning || host->waitForFinished(TestTimeout));
        log += host->readAllStandardError();
        QCOMPARE(host->exitCode(), 2);
        QVERIFY2(log.contains("zanhost: metrics: "), log.constData());
    }
};

QTEST_MAIN(tst_ZanHostMetrics)
#include "tst_zanhostmetrics.moc"
