// SPDX-License-Identifier: MIT
// The cluster bridge as a user runs it: a real server on a loopback port, zanhost processes
// that load zannats.dll and the greeter, requests on their standard input, and a plain
// client of the server speaking the wire format directly.
#include "natscluster.h"

#include <nats/nats.h>

#include <QTemporaryDir>
#include <QTest>

using natscluster::Host;
using natscluster::Server;

namespace {

QJsonObject natsSection(const Server& server, const QString& node, const QJsonObject& more)
{
    QJsonObject section = more;
    section.insert(QStringLiteral("servers"), QJsonArray{server.url()});
    section.insert(QStringLiteral("node"), node);
    return section;
}

QJsonArray names(std::initializer_list<const char*> list)
{
    QJsonArray array;
    for (const char* name : list)
        array.append(QString::fromLatin1(name));
    return array;
}

// A plain client of the server, as a program in another language would use it.
class RawClient
{
public:
    explicit RawClient(const QString& url)
    {
        natsConnection_ConnectTo(&connection, url.toUtf8().constData());
    }
    ~RawClient() { natsConnection_Destroy(connection); }
    bool isConnected() const { return connection != nullptr; }

    /// The reply's text, or the status text when none came.
    QByteArray request(const QByteArray& subject, const QByteArray& payload, int timeoutMs = 2000)
    {
        natsMsg* reply = nullptr;
        const natsStatus s = natsConnection_Request(&reply, connection, subject.constData(),
                                                    payload.constData(), payload.size(), timeoutMs);
        if (s != NATS_OK)
            return QByteArray("status: ") + natsStatus_GetText(s);
        const QByteArray text(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
        natsMsg_Destroy(reply);
        return text;
    }

    void publish(const QByteArray& subject, const QByteArray& payload)
    {
        natsConnection_Publish(connection, subject.constData(), payload.constData(), payload.size());
        natsConnection_Flush(connection);
    }

    natsConnection* connection = nullptr;
};

// A subscriber that takes requests and never answers them.
void ignoreRequest(natsConnection*, natsSubscription*, natsMsg* msg, void*)
{
    natsMsg_Destroy(msg);
}

// A subscriber that keeps the request it takes, to be answered by the test when it says so.
QAtomicPointer<natsMsg> heldRequest;
void holdRequest(natsConnection*, natsSubscription*, natsMsg* msg, void*)
{
    if (!heldRequest.testAndSetOrdered(nullptr, msg))
        natsMsg_Destroy(msg);
}

int ticks(Host& host)
{
    return host.ask("//greeter/hello")
        .value(QStringLiteral("reply"))
        .toObject()
        .value(QStringLiteral("ticks"))
        .toInt(-1);
}

} // namespace

class tst_ZanNats : public QObject
{
    Q_OBJECT

    QScopedPointer<QTemporaryDir> dir;
    // The shared cluster: alpha imports the greeter, beta and gamma export it; all three
    // share the broadcast "/tick".
    QScopedPointer<Server> server;
    QScopedPointer<Host> alpha, beta, gamma;
    QScopedPointer<RawClient> raw;
    natsSubscription* silent = nullptr;
    natsSubscription* holding = nullptr;

    // Waits until the node answers node-addressed requests: its subscriptions are live.
    bool nodeReady(RawClient& client, const QString& node)
    {
        return natscluster::waitFor(
            [&] { return !client.request("zan.node." + node.toUtf8(), "{}", 200).startsWith("status:"); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (natscluster::serverProgram().isEmpty())
            QSKIP("nats-server is not installed (scripts/deps.sh installs it): the cluster bridge is not "
                  "tested");
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        // A small maximum payload, so that a request can exceed it.
        QFile limits(dir->filePath(QStringLiteral("server.conf")));
        QVERIFY(limits.open(QIODevice::WriteOnly));
        limits.write("max_payload: 65536\n");
        limits.close();
        server.reset(new Server({QStringLiteral("-c"), limits.fileName()}));
        QVERIFY(server->start());
        const QJsonArray shared = names({"/tick"});
        alpha.reset(new Host(dir->path(), QStringLiteral("alpha"),
                             natsSection(*server, QStringLiteral("alpha"),
                                         {{QStringLiteral("import"),
                                           names({"greeter", "inventory", "slow", "held", "faulty"})},
                                          {QStringLiteral("timeout"), 3000},
                                          {QStringLiteral("broadcast"), shared}})));
        beta.reset(
            new Host(dir->path(), QStringLiteral("beta"),
                     natsSection(*server, QStringLiteral("beta"),
                                 {{QStringLiteral("export"),
                                   QJsonArray{QStringLiteral("greeter"), QStringLiteral("bad name"), 5}},
                                  {QStringLiteral("import"), names({"greeter"})},
                                  {QStringLiteral("broadcast"), shared}}),
                     {QStringLiteral("greeter"), QStringLiteral("zannats")}));
        // gamma also serves a subscriber that throws.
        gamma.reset(
            new Host(dir->path(), QStringLiteral("gamma"),
                     natsSection(*server, QStringLiteral("gamma"),
                                 {{QStringLiteral("export"), names({"greeter", "faulty"})},
                                  {QStringLiteral("broadcast"), shared}}),
                     {QStringLiteral("greeter"), QStringLiteral("faulty"), QStringLiteral("zannats")}));
        QVERIFY(alpha->start());
        QVERIFY(beta->start());
        QVERIFY(gamma->start());
        raw.reset(new RawClient(server->url()));
        QVERIFY(raw->isConnected());
        // "slow" has a responder that never answers: requests for it time out.
        QCOMPARE(natsConnection_Subscribe(&silent, raw->connection, "zan.slow", ignoreRequest, nullptr),
                 NATS_OK);
        QCOMPARE(natsConnection_Subscribe(&holding, raw->connection, "zan.held", holdRequest, nullptr),
                 NATS_OK);
        QCOMPARE(natsConnection_Flush(raw->connection), NATS_OK);
        for (const char* node : {"alpha", "beta", "gamma"})
            QVERIFY2(nodeReady(*raw, QString::fromLatin1(node)), node);
    }

    void cleanupTestCase()
    {
        if (silent)
            natsSubscription_Destroy(silent);
        if (holding)
            natsSubscription_Destroy(holding);
        raw.reset();
        // Each host closes its connection and exits cleanly (sanitizers would say otherwise).
        for (auto* host : {&alpha, &beta, &gamma}) {
            if (*host)
                QVERIFY2((*host)->stop(), (*host)->errors().constData());
        }
        server.reset();
        nats_CloseAndWait(2000);
    }

    // Requests from alpha's standard input: what the bus answers, and why it did not.
    void requestAcrossHosts_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("imported name")
            << QByteArray("//greeter/hello {\"name\": \"alpha\"}") << true << "greeting"
            << "Hello, alpha!";
        QTest::newRow("node-addressed") << QByteArray("//node/beta/greeter/hello") << true << "greeting"
                                        << "Hello, world!";
        QTest::newRow("the remote subscriber says false")
            << QByteArray("//greeter/unknown") << false << "error"
            << "";
        QTest::newRow("not exported, node-addressed")
            << QByteArray("//node/beta/zanscheduler/printd") << false << "error"
            << "\"zanscheduler\" is not exported by node beta";
        QTest::newRow("nobody exports it") << QByteArray("//inventory/items") << false << "error"
                                           << "no node serves zan.inventory (no responders)";
        QTest::newRow("no such node") << QByteArray("//node/delta/greeter/hello") << false << "error"
                                      << "no node serves zan.node.delta (no responders)";
        QTest::newRow("node URL without host") << QByteArray("//node/beta") << false << "error"
                                               << "a node-addressed URL has the form //node/NODE/HOST/PATH";
        QTest::newRow("timeout") << QByteArray("//slow/work") << false << "error"
                                 << "no reply on zan.slow within 3000 ms (timeout)";
        // The remote bus answers a subscriber that throws with false, and its host goes on.
        QTest::newRow("the remote subscriber throws") << QByteArray("//faulty/std") << false << "error"
                                                      << "";
        QTest::newRow("it throws no std::exception") << QByteArray("//faulty/other") << false << "error"
                                                     << "";
        const QByteArray large = "//greeter/hello {\"name\": \"" + QByteArray(70000, 'x') + "\"}";
        QTest::newRow("over the server's maximum payload")
            << large << false << "error"
            << "the request of 70047 bytes exceeds the server's maximum payload of 65536 bytes";
    }

    void requestAcrossHosts()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const QJsonObject answer = alpha->ask(line);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(!ok), ok);
        const QJsonObject reply = answer.value(QStringLiteral("reply")).toObject();
        QCOMPARE(reply.value(key).toString(), expected);
    }

    // 1000 requests, answered by alpha's worker threads at once, shared by the two nodes
    // that export the greeter: each is counted exactly once, and the answers keep the order.
    void thousandRequestsShareTheLoad()
    {
        const int before[] = {ticks(*beta), ticks(*gamma)};
        QVERIFY(before[0] >= 0 && before[1] >= 0);
        const int count = 1000;
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i)
            lines.append("//greeter/tick?n=" + QByteArray::number(i));
        const QList<QJsonObject> answers = alpha->askAll(lines);
        QCOMPARE(answers.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(answers.at(i).value(QStringLiteral("url")).toString(),
                     QStringLiteral("//greeter/tick?n=%1").arg(i));
            QVERIFY2(answers.at(i).value(QStringLiteral("ok")).toBool(),
                     QJsonDocument(answers.at(i)).toJson().constData());
        }
        const int served[] = {ticks(*beta) - before[0], ticks(*gamma) - before[1]};
        QCOMPARE(served[0] + served[1], count);
        QVERIFY2(served[0] > 0 && served[1] > 0,
                 qPrintable(QStringLiteral("beta %1, gamma %2").arg(served[0]).arg(served[1])));
    }

    // A request waiting for the network holds up neither the lines after it (answered
    // meanwhile on another worker thread) nor their order. The one waiting is answered by
    // a plain client once the line after it has been served.
    void waitingRequestStallsNothing()
    {
        const int before = ticks(*beta);
        alpha->send({"//held/work", "//node/beta/greeter/tick"});
        QTRY_COMPARE(ticks(*beta), before + 1);
        QVERIFY(!alpha->hasAnswer()); // the tick's answer waits for the held one's
        // The held request may reach the raw client after the tick did: lines run in parallel.
        QTRY_VERIFY(heldRequest.loadAcquire() != nullptr);
        natsMsg* held = heldRequest.fetchAndStoreOrdered(nullptr);
        const QByteArray reply = "{\"ok\": true, \"reply\": {\"held\": true}}";
        QCOMPARE(
            natsConnection_Publish(raw->connection, natsMsg_GetReply(held), reply.constData(), reply.size()),
            NATS_OK);
        natsMsg_Destroy(held);
        natsConnection_Flush(raw->connection);
        const QList<QJsonObject> answers = alpha->answers(2);
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0).value(QStringLiteral("url")).toString(), QStringLiteral("//held/work"));
        QCOMPARE(answers.at(0).value(QStringLiteral("reply")).toObject().value(QStringLiteral("held")),
                 QJsonValue(true));
        QCOMPARE(answers.at(1).value(QStringLiteral("url")).toString(),
                 QStringLiteral("//node/beta/greeter/tick"));
        QCOMPARE(answers.at(1).value(QStringLiteral("ok")), QJsonValue(true));
    }

    // What a plain client sends that is not a bridge request gets an error reply and never
    // reaches the bus; the hosts go on serving.
    void malformedMessagesGetErrors_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::newRow("not JSON") << QByteArray("zan.greeter") << QByteArray("{\"url\": ")
                                  << "the message is not a JSON object";
        QTest::newRow("empty") << QByteArray("zan.greeter") << QByteArray()
                               << "the message is not a JSON object";
        QTest::newRow("an array") << QByteArray("zan.greeter") << QByteArray("[1, 2]")
                                  << "the message is not a JSON object";
        QTest::newRow("no url") << QByteArray("zan.greeter") << QByteArray("{\"request\": {}}")
                                << "\"url\" is missing or not a string";
        QTest::newRow("url of another type") << QByteArray("zan.greeter") << QByteArray("{\"url\": 7}")
                                             << "\"url\" is missing or not a string";
        QTest::newRow("url without host") << QByteArray("zan.greeter") << QByteArray("{\"url\": \"/hello\"}")
                                          << "\"url\" is not a bus URL with a host: /hello";
        QTest::newRow("url of another host")
            << QByteArray("zan.greeter") << QByteArray("{\"url\": \"//zanscheduler/shutdown\"}")
            << "\"url\" names \"zanscheduler\", but the request was sent to \"greeter\"";
        QTest::newRow("not exported, node-addressed")
            << QByteArray("zan.node.beta") << QByteArray("{\"url\": \"//zanscheduler/shutdown\"}")
            << "\"zanscheduler\" is not exported by node beta";
        QTest::newRow("request not an object")
            << QByteArray("zan.greeter") << QByteArray("{\"url\": \"//greeter/hello\", \"request\": [1]}")
            << "\"request\" must be a JSON object";
    }

    void malformedMessagesGetErrors()
    {
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        // Without a reply subject there is nobody to tell: the message is dropped.
        raw->publish(subject, payload);
        const QJsonObject reply = QJsonDocument::fromJson(raw->request(subject, payload)).object();
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        // The wire format as the README gives it, from the same plain client.
        const QJsonObject good =
            QJsonDocument::fromJson(
                raw->request("zan.greeter",
                             "{\"url\": \"//greeter/hello\", \"request\": {\"name\": \"raw\"}}"))
                .object();
        QCOMPARE(good.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(good.value(QStringLiteral("reply")).toObject().value(QStringLiteral("greeting")).toString(),
                 QStringLiteral("Hello, raw!"));
        QCOMPARE(alpha->ask("//greeter/hello").value(QStringLiteral("ok")), QJsonValue(true));
    }

    // A broadcast of a shared path reaches every other node once: never back to its sender,
    // never around again.
    void sharedBroadcastReachesOthersOnce()
    {
        const int before[] = {ticks(*beta), ticks(*gamma)};
        // alpha has no greeter of its own: nobody there handles the broadcast itself.
        QCOMPARE(alpha->ask("/tick").value(QStringLiteral("ok")), QJsonValue(false));
        QTRY_COMPARE(ticks(*beta), before[0] + 1);
        QTRY_COMPARE(ticks(*gamma), before[1] + 1);
        // From beta: its own greeter counts it once, gamma once more.
        QCOMPARE(beta->ask("/tick").value(QStringLiteral("ok")), QJsonValue(true));
        QTRY_COMPARE(ticks(*gamma), before[1] + 2);
        // A path that is not shared stays local.
        QCOMPARE(beta->ask("/tick/other").value(QStringLiteral("ok")), QJsonValue(false));
        // Round trips through every node: a broadcast going around would have arrived again.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(alpha->ask("//greeter/hello").value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(ticks(*beta), before[0] + 2);
        QCOMPARE(ticks(*gamma), before[1] + 2);
    }

    // A server that is not there at the start, killed while the hosts run, and restarted on
    // its port: requests fail at once meanwhile and succeed again without a restart of the
    // hosts.
    void serverDownAndBack()
    {
        QTemporaryDir folder;
        Server later;
        Host caller(
            folder.path(), QStringLiteral("caller"),
            natsSection(later, QStringLiteral("caller"), {{QStringLiteral("import"), names({"greeter"})}}));
        Host callee(
            folder.path(), QStringLiteral("callee"),
            natsSection(later, QStringLiteral("callee"), {{QStringLiteral("export"), names({"greeter"})}}),
            {QStringLiteral("greeter"), QStringLiteral("zannats")});
        QVERIFY(caller.start());
        QVERIFY(callee.start());

        const auto failsForNow = [&] {
            const QJsonObject answer = caller.ask("//greeter/hello");
            return answer.value(QStringLiteral("ok")) == QJsonValue(false) &&
                   answer.value(QStringLiteral("reply"))
                       .toObject()
                       .value(QStringLiteral("error"))
                       .toString()
                       .startsWith(QStringLiteral("not connected to the cluster"));
        };
        const auto works = [&] { return caller.ask("//greeter/hello").value(QStringLiteral("ok")).toBool(); };
        QVERIFY(failsForNow());
        QVERIFY(caller.log().contains("no server reachable yet at nats://127.0.0.1:"));

        QVERIFY(later.start());
        QVERIFY(natscluster::waitFor(works));
        later.stop();
        QVERIFY(natscluster::waitFor(failsForNow));
        QVERIFY(caller.log().contains("reconnecting in the background"));
        QVERIFY(later.start());
        QVERIFY(natscluster::waitFor(works));
        QVERIFY(caller.log().contains("reconnected to nats://127.0.0.1:"));
        QVERIFY2(caller.stop(), caller.errors().constData());
        QVERIFY2(callee.stop(), callee.errors().constData());
    }

    // A newer copy of the bridge dropped into the hot-deploy folder takes over: the older one
    // drains and closes its connection, and no request meanwhile goes unanswered.
    void hotDeployTakesOver()
    {
        QTemporaryDir folder;
        Host phoenix(
            folder.path(), QStringLiteral("phoenix"),
            natsSection(*server, QStringLiteral("phoenix"), {{QStringLiteral("export"), names({"greeter"})}}),
            {QStringLiteral("greeter"), QStringLiteral("zannats")}, true);
        const QString plugin = QStringLiteral(ZANNATS_DIR "/zannats.dll");
        QVERIFY(QFile::copy(plugin, phoenix.path(QStringLiteral("deployed/zannats.dll"))));
        QVERIFY(phoenix.start());
        QVERIFY(nodeReady(*raw, QStringLiteral("phoenix")));
        const auto served = [&] {
            const QByteArray reply = raw->request("zan.node.phoenix", "{\"url\": \"//greeter/hello\"}");
            return QJsonDocument::fromJson(reply).object().value(QStringLiteral("ok")).toBool();
        };
        QVERIFY(served());

        const QString dropped = phoenix.path(QStringLiteral("hot-deploy/zannats.dll"));
        QVERIFY(QFile::copy(plugin, dropped + QStringLiteral(".part")));
        QVERIFY(QFile::rename(dropped + QStringLiteral(".part"), dropped));
        int unanswered = 0;
        QVERIFY2(natscluster::waitFor([&] {
                     unanswered += served() ? 0 : 1;
                     return phoenix.log().contains("node phoenix closed its connection");
                 }),
                 QByteArray(phoenix.log() + phoenix.errors()).constData());
        QVERIFY(served());
        QCOMPARE(unanswered, 0);
        QCOMPARE(phoenix.log().count("node phoenix closed its connection"), 1);
        QCOMPARE(phoenix.log().count("node phoenix connected to"), 2);
        QVERIFY2(phoenix.stop(), phoenix.errors().constData());
        QCOMPARE(phoenix.log().count("node phoenix closed its connection"), 2);
    }

    // Unusable entries of the lists are left out, each with a line saying so; the rest works.
    void sectionProblemsAreLogged()
    {
        const QByteArray log = beta->log();
        QVERIFY(log.contains("zannats: \"nats\": \"export\": \"bad name\" is not a usable name; left out"));
        QVERIFY(log.contains("zannats: \"nats\": \"export\": an entry that is not a string is left out"));
        QVERIFY(log.contains("zannats: \"nats\": \"greeter\" is exported, so it is not imported"));
        QVERIFY(log.contains("zannats: node beta exports [greeter], imports [], shares broadcasts [/tick]"));
    }

    // A "nats" section the bridge cannot use leaves it off, with one line saying why.
    void unusableSectionLeavesTheBridgeOff()
    {
        QTemporaryDir folder;
        Host off(
            folder.path(), QStringLiteral("off"),
            {{QStringLiteral("servers"), server->url()}, {QStringLiteral("import"), names({"greeter"})}});
        QVERIFY(off.start());
        QCOMPARE(off.log().count("zannats:"), 1);
        QVERIFY(off.log().contains(
            "zannats: \"nats\": \"servers\" is not an array of server URLs: the bridge stays off"));
        QCOMPARE(off.ask("//greeter/hello").value(QStringLiteral("ok")), QJsonValue(false));
        QVERIFY2(off.stop(), off.errors().constData());
    }

    // A server that wants a token refuses a wrong one; the token is never written to a log.
    void tokenAuthentication()
    {
        QTemporaryDir folder;
        const QString token = QStringLiteral("s3cret-token");
        Server guarded({QStringLiteral("--auth"), token});
        QVERIFY(guarded.start());
        Host right(
            folder.path(), QStringLiteral("right"),
            natsSection(guarded, QStringLiteral("right"),
                        {{QStringLiteral("export"), names({"greeter"})}, {QStringLiteral("token"), token}}),
            {QStringLiteral("greeter"), QStringLiteral("zannats")});
        const QString wrongToken = QStringLiteral("wr0ng-token");
        Host wrong(folder.path(), QStringLiteral("wrong"),
                   natsSection(guarded, QStringLiteral("wrong"),
                               {{QStringLiteral("import"), names({"greeter"})},
                                {QStringLiteral("token"), wrongToken}}));
        QVERIFY(right.start());
        QVERIFY(wrong.start());
        // The right token: a node-addressed request to itself goes through the server.
        QVERIFY(natscluster::waitFor(
            [&] { return right.ask("//node/right/greeter/hello").value(QStringLiteral("ok")).toBool(); }));
        const QJsonObject refused = wrong.ask("//greeter/hello");
        QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
        const QString error =
            refused.value(QStringLiteral("reply")).toObject().value(QStringLiteral("error")).toString();
        QCOMPARE(error, QStringLiteral(
                            "not connected to the cluster (cannot connect to %1: Authorization Violation)")
                            .arg(guarded.url()));
        QVERIFY(!wrong.log().contains(wrongToken.toUtf8()));
        QVERIFY(!right.log().contains(token.toUtf8()));
        QVERIFY2(wrong.stop(), wrong.errors().constData());
        QVERIFY2(right.stop(), right.errors().constData());
    }
};

QTEST_GUILESS_MAIN(tst_ZanNats)
#include "tst_zannats.moc"
