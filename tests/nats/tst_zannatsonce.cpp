// SPDX-License-Identifier: MIT
// Activities that run once across the cluster, as a fleet runs them: a real server with
// JetStream on a loopback port, zanhost processes that schedule the same "cluster": "once"
// entry, and the plug-in runlog, which notes in each host's folder the due times it ran.
#include "natscluster.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using natscluster::Host;
using natscluster::Server;

namespace {

constexpr qint64 period = 100;

QJsonObject natsSection(const Server& server, const QString& node)
{
    return {{QStringLiteral("servers"), QJsonArray{server.url()}}, {QStringLiteral("node"), node}};
}

// A host's own section: the runlog request every 100 ms, once across the cluster.
QJsonObject onceEvery100ms(const char* whenAlone = nullptr)
{
    QJsonObject entry{{QStringLiteral("url"), QStringLiteral("//runlog/run")},
                      {QStringLiteral("period"), period},
                      {QStringLiteral("repeat"), true},
                      {QStringLiteral("cluster"), QStringLiteral("once")}};
    if (whenAlone)
        entry.insert(QStringLiteral("when-alone"), QString::fromLatin1(whenAlone));
    return {{QStringLiteral("schedule"), QJsonArray{entry}}};
}

// The due times the host ran, in the order it ran them.
QList<qint64> dueTimesRun(const Host& host)
{
    QFile file(host.path(QStringLiteral("runs.log")));
    QList<qint64> list;
    if (!file.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            list.append(line.toLongLong());
    }
    return list;
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Waits until the due times the hosts ran, after `from`, number at least `count`.
bool waitForRuns(const QList<Host*>& hosts, qint64 from, int count)
{
    return natscluster::waitFor([&] {
        int seen = 0;
        for (const Host* host : hosts) {
            const QList<qint64> runs = dueTimesRun(*host);
            seen += int(std::count_if(runs.begin(), runs.end(), [from](qint64 due) { return due > from; }));
        }
        return seen >= count;
    });
}

} // namespace

class tst_ZanNatsOnce : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // A server with JetStream, its store in the test's folder; it keeps its port on a restart.
    QStringList jetStream() const
    {
        return {QStringLiteral("-js"), QStringLiteral("-sd"), dir.path() + QStringLiteral("/store")};
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const char* why = natscluster::whyNoServer())
            QSKIP(why);
        QVERIFY(dir.isValid());
    }

    void cleanupTestCase() { nats_CloseAndWait(2000); }

    // //zannats/claim on a host's bus, as the activities ask it: a due time goes to the first
    // node that claims it, once, and a request that is not a claim is told so.
    void claimOverTheBus()
    {
        Server server(jetStream());
        QVERIFY(server.start());
        Host first(dir.path(), QStringLiteral("first"), natsSection(server, QStringLiteral("first")));
        Host second(dir.path(), QStringLiteral("second"), natsSection(server, QStringLiteral("second")));
        QVERIFY(first.start());
        QVERIFY(second.start());
        const QByteArray claim = "//zannats/claim {\"name\": \"report\", \"due\": 86400000}";
        const auto replyOf = [](const QJsonObject& answer) {
            return QJsonDocument(answer.value(QStringLiteral("reply")).toObject())
                .toJson(QJsonDocument::Compact);
        };
        QJsonObject answer = first.ask(claim);
        QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(replyOf(answer), QByteArray("{\"claimed\":true}"));
        for (Host* host : {&second, &first}) {
            answer = host->ask(claim);
            QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(false));
            QCOMPARE(replyOf(answer), QByteArray("{\"by\":\"first\",\"claimed\":false}"));
        }
        const char* const notAClaim =
            "a claim is {\"name\": NAME, \"due\": MS}, a due time in ms since the epoch";
        const QList<QPair<QByteArray, QString>> refused{
            {"//zannats/claim {\"name\": \"report\"}", QString::fromLatin1(notAClaim)},
            {"//zannats/claim {\"name\": \"report\", \"due\": -100}", QString::fromLatin1(notAClaim)},
            {"//zannats/claim {\"name\": \"\", \"due\": 100}", QString::fromLatin1(notAClaim)},
            {"//zannats/other", QStringLiteral("//zannats answers /claim only")}};
        for (const auto& line : refused) {
            answer = first.ask(line.first);
            QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(false));
            QCOMPARE(
                answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("error")).toString(),
                line.second);
        }
        QVERIFY2(first.stop(), first.errors().constData());
        QVERIFY2(second.stop(), second.errors().constData());
    }

    // Three hosts schedule the same activity; each due time runs on exactly one of them, also
    // once one of them has died halfway (killed between two due times, as a machine dies).
    void eachDueTimeRunsOnce()
    {
        Server server(jetStream());
        QVERIFY(server.start());
        const QStringList plugins{QStringLiteral("runlog"), QStringLiteral("zannats")};
        QScopedPointer<Host> hosts[3];
        const char* const names[] = {"alpha", "beta", "gamma"};
        for (int i = 0; i < 3; ++i) {
            const QString name = QString::fromLatin1(names[i]);
            hosts[i].reset(
                new Host(dir.path(), name, natsSection(server, name), plugins, false, onceEvery100ms()));
            QVERIFY(hosts[i]->start());
        }
        const QList<Host*> all{hosts[0].data(), hosts[1].data(), hosts[2].data()};
        const qint64 allUp = now();
        QVERIFY(waitForRuns(all, allUp, 25));
        // The host that ran the latest due time dies right after that run, so the kill falls
        // between two of its due times, and the next one must run elsewhere.
        int counts[3], victim = -1;
        for (int i = 0; i < 3; ++i)
            counts[i] = dueTimesRun(*hosts[i]).size();
        QVERIFY(natscluster::waitFor([&] {
            for (int i = 0; i < 3 && victim < 0; ++i)
                victim = dueTimesRun(*hosts[i]).size() > counts[i] ? i : -1;
            return victim >= 0;
        }));
        hosts[victim]->kill();
        const qint64 killed = now();
        QList<Host*> survivors = all;
        survivors.removeAt(victim);
        QVERIFY(waitForRuns(survivors, killed, 27));
        const qint64 end = now();
        for (Host* host : survivors)
            QVERIFY2(host->stop(), host->errors().constData());

        QMap<qint64, QStringList> ranBy;
        for (int i = 0; i < 3; ++i) {
            for (const qint64 due : dueTimesRun(*hosts[i]))
                ranBy[due].append(QString::fromLatin1(names[i]));
            QVERIFY2(!hosts[i]->log().contains("alone, without the cluster"), hosts[i]->log().constData());
        }
        // No due time ran twice, and every one from the first after all three were up to the
        // last before the stop ran. (The first host's first claim makes the bucket, which may take
        // longer than a period on a busy machine, so the due times before are not counted.)
        for (auto it = ranBy.cbegin(); it != ranBy.cend(); ++it) {
            QVERIFY2(it.key() % period == 0, qPrintable(QString::number(it.key())));
            QVERIFY2(
                it->size() == 1,
                qPrintable(
                    QStringLiteral("due time %1 ran on [%2]").arg(it.key()).arg(it->join(QLatin1Char(',')))));
        }
        int whileThree = 0, afterKill = 0;
        QSet<QString> sharedBy;
        // The last period before the stop is left out: a wait may not have ended by then.
        for (qint64 due = (allUp / period + 1) * period; due < end - period; due += period) {
            const QStringList by = ranBy.value(due);
            QVERIFY2(!by.isEmpty(), qPrintable(QStringLiteral("due time %1 ran nowhere").arg(due)));
            if (due < killed)
                ++whileThree, sharedBy.insert(by.first());
            else
                ++afterKill;
        }
        QVERIFY2(whileThree + afterKill >= 50, qPrintable(QString::number(whileThree + afterKill)));
        QVERIFY2(afterKill >= 25, qPrintable(QString::number(afterKill)));
        // Not one host that runs all of them while the others skip: the claim is a race.
        QVERIFY2(sharedBy.size() >= 2, qPrintable(QStringList(sharedBy.values()).join(QLatin1Char(','))));
        for (const qint64 due : dueTimesRun(*hosts[victim]))
            QVERIFY(due < killed);
    }

    // The server stops: a host whose entry says "run" runs every due time by itself, one that
    // says "skip" runs none, and a host without the bridge is alone from the start; each says
    // so in one line. Once the server is back, each says that too, and they share again.
    void aloneDoesWhatTheEntrySays()
    {
        Server server(jetStream());
        QVERIFY(server.start());
        const QStringList plugins{QStringLiteral("runlog"), QStringLiteral("zannats")};
        Host runs(dir.path(), QStringLiteral("runs"), natsSection(server, QStringLiteral("runs")), plugins,
                  false, onceEvery100ms("run"));
        Host skips(dir.path(), QStringLiteral("skips"), natsSection(server, QStringLiteral("skips")), plugins,
                   false, onceEvery100ms("skip"));
        Host bare(dir.path(), QStringLiteral("bare"), natsSection(server, QStringLiteral("bare")),
                  {QStringLiteral("runlog")}, false, onceEvery100ms());
        QVERIFY(runs.start());
        QVERIFY(skips.start());
        QVERIFY(bare.start());
        QVERIFY(waitForRuns({&runs, &skips}, now(), 5));

        server.stop();
        const qint64 stopped = now();
        const qint64 settled = stopped + 3 * period; // claims under way when it stopped
        QVERIFY(waitForRuns({&runs}, settled, 10));
        const QList<qint64> ranAlone = dueTimesRun(runs);
        // Every due time runs, but that a thread woken later than the next due time (a loaded
        // machine running the tests side by side) goes on from the due time it woke in.
        QStringList missed;
        for (qint64 due = ranAlone.last(); due > settled; due -= period) {
            if (!ranAlone.contains(due))
                missed.append(QString::number(due));
        }
        QVERIFY2(missed.size() <= 1,
                 qPrintable(QStringLiteral("due times not run: ") + missed.join(QLatin1Char(' '))));
        const QList<qint64> skipped = dueTimesRun(skips);
        QVERIFY(
            std::none_of(skipped.begin(), skipped.end(), [settled](qint64 due) { return due > settled; }));

        // The reason is the bridge's ("not connected to the cluster (...)", or a claim the
        // server's end cut short).
        const QByteArray line =
            "ZanClusterActivity(ZanDbusActivity(//runlog/run, ZanPeriodicSchedule(100))): "
            "alone, without the cluster (";
        QVERIFY2(runs.log().count(line) == 1, runs.log().constData());
        QVERIFY(runs.log().contains("each due time runs here until it answers again"));
        QVERIFY2(skips.log().count(line) == 1, skips.log().constData());
        QVERIFY(skips.log().contains("each due time is skipped here until it answers again"));
        // Without the bridge: alone from its first due time on, and it runs them all.
        QCOMPARE(bare.log().count("alone, without the cluster (no cluster bridge answers at //zannats"), 1);
        QVERIFY(dueTimesRun(bare).size() >= 10);

        QVERIFY(server.start());
        const char* const back = "the cluster answers again; each due time runs on one host";
        QVERIFY(
            natscluster::waitFor([&] { return runs.log().contains(back) && skips.log().contains(back); }));
        const qint64 rejoined = now() + period;
        QVERIFY(waitForRuns({&runs, &skips}, rejoined, 5));
        QVERIFY2(runs.stop(), runs.errors().constData());
        QVERIFY2(skips.stop(), skips.errors().constData());
        QVERIFY2(bare.stop(), bare.errors().constData());
        QSet<qint64> seen;
        for (const Host* host : {&runs, &skips}) {
            for (const qint64 due : dueTimesRun(*host)) {
                if (due > rejoined)
                    QVERIFY2(!seen.contains(due),
                             qPrintable(QStringLiteral("due time %1 ran twice").arg(due)));
                seen.insert(due);
            }
            // The server may still be recovering its store when the first claims come: a host can
            // be alone once more for a moment, which it says again.
            QVERIFY2(host->log().count(back) >= 1, host->log().constData());
        }
    }
};

QTEST_GUILESS_MAIN(tst_ZanNatsOnce)
#include "tst_zannatsonce.moc"
