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
using natscluster::ticks;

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

// Makes, with openssl, an authority (ca.pem) that signed the server's certificate for
// 127.0.0.1 (server.pem/key) and a client's (client.pem/key), and another authority that
// signed a rogue client's (rogue.pem/key). Elliptic-curve keys: quick to make.
bool makeCertificates(const QString& folder)
{
    const auto openssl = [&](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        const bool ok = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
        if (!ok)
            qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     process.readAll().constData());
        return ok;
    };
    const QStringList newKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const auto authority = [&](const QString& name) {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey +
                       QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                   QStringLiteral("-out"), name + QStringLiteral(".pem"),
                                   QStringLiteral("-days"), QStringLiteral("3650"), QStringLiteral("-subj"),
                                   QStringLiteral("/CN=") + name});
    };
    const auto signedBy = [&](const QString& name, const QString& by, const QString& extensions) {
        QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".ext"));
        if (!file.open(QIODevice::WriteOnly) || file.write(extensions.toUtf8() + '\n') < 0)
            return false;
        file.close();
        return openssl(QStringList{QStringLiteral("req")} + newKey +
                       QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                   QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
               openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        name + QStringLiteral(".csr"), QStringLiteral("-CA"), by + QStringLiteral(".pem"),
                        QStringLiteral("-CAkey"), by + QStringLiteral(".key"),
                        QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                        name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("3650"),
                        QStringLiteral("-extfile"), name + QStringLiteral(".ext")});
    };
    return authority(QStringLiteral("ca")) && authority(QStringLiteral("other-ca")) &&
           signedBy(QStringLiteral("server"), QStringLiteral("ca"),
                    QStringLiteral("subjectAltName=IP:127.0.0.1")) &&
           signedBy(QStringLiteral("client"), QStringLiteral("ca"),
                    QStringLiteral("extendedKeyUsage=clientAuth")) &&
           signedBy(QStringLiteral("rogue"), QStringLiteral("other-ca"),
                    QStringLiteral("extendedKeyUsage=clientAuth"));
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
        if (const char* why = natscluster::whyNoServer())
            QSKIP(why);
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        // A small maximum payload, so that a request can exceed it.
        const QStringList limits = natscluster::configuredBy(dir->path(), "max_payload: 65536\n");
        QVERIFY(!limits.isEmpty());
        server.reset(new Server(limits));
        QVERIFY(server->start());
        const QJsonArray shared = names({"/tick"});
        alpha.reset(new Host(dir->path(), QStringLiteral("alpha"),
                             natsSection(*server, QStringLiteral("alpha"),
                                         {{QStringLiteral("import"), names({"greeter", "inventory", "slow",
                                                                            "held", "faulty", "vacant"})},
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
        // gamma also serves a subscriber that throws, and exports a name it has nothing bound at.
        gamma.reset(
            new Host(dir->path(), QStringLiteral("gamma"),
                     natsSection(*server, QStringLiteral("gamma"),
                                 {{QStringLiteral("export"), names({"greeter", "faulty", "vacant"})},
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
        const QByteArray failed = natscluster::stopCluster({&alpha, &beta, &gamma}, server);
        QVERIFY2(failed.isEmpty(), failed.constData());
    }

    // Requests from alpha's standard input: what the bus answers, and why it did not, with the
    // code of the reason in the reply; the answer line gives the same reason.
    void requestAcrossHosts_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("code");
        QTest::newRow("imported name")
            << QByteArray("//greeter/hello {\"name\": \"alpha\"}") << true << "greeting"
            << "Hello, alpha!" << QString();
        QTest::newRow("node-addressed") << QByteArray("//node/beta/greeter/hello") << true << "greeting"
                                        << "Hello, world!" << QString();
        QTest::newRow("the remote subscriber says false")
            << QByteArray("//greeter/unknown") << false << "error"
            << "the subscriber at //greeter/unknown did not handle the request"
            << "not-handled";
        QTest::newRow("nothing bound at the exported name") << QByteArray("//vacant/room") << false << "error"
                                                            << "nothing is bound at //vacant/room"
                                                            << "not-bound";
        QTest::newRow("not exported, node-addressed")
            << QByteArray("//node/beta/zanscheduler/printd") << false << "error"
            << "\"zanscheduler\" is not exported by node beta"
            << "not-exported";
        QTest::newRow("nobody exports it") << QByteArray("//inventory/items") << false << "error"
                                           << "no node serves zan.inventory (no responders)"
                                           << "no-responders";
        QTest::newRow("no such node") << QByteArray("//node/delta/greeter/hello") << false << "error"
                                      << "no node serves zan.node.delta (no responders)"
                                      << "no-responders";
        QTest::newRow("node URL without host") << QByteArray("//node/beta") << false << "error"
                                               << "a node-addressed URL has the form //node/NODE/HOST/PATH"
                                               << "bad-node-url";
        QTest::newRow("timeout") << QByteArray("//slow/work") << false << "error"
                                 << "no reply on zan.slow within 3000 ms (timeout)"
                                 << "timeout";
        // The remote bus answers a subscriber that throws with false, and its host goes on.
        QTest::newRow("the remote subscriber throws")
            << QByteArray("//faulty/std") << false << "error"
            << "the subscriber at //faulty/std did not handle the request"
            << "not-handled";
        QTest::newRow("it throws no std::exception")
            << QByteArray("//faulty/other") << false << "error"
            << "the subscriber at //faulty/other did not handle the request"
            << "not-handled";
        const QByteArray large = "//greeter/hello {\"name\": \"" + QByteArray(70000, 'x') + "\"}";
        QTest::newRow("over the server's maximum payload")
            << large << false << "error"
            << "the request of 70047 bytes exceeds the server's maximum payload of 65536 bytes"
            << "request-too-large";
    }

    void requestAcrossHosts()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QFETCH(QString, code);
        const QJsonObject answer = alpha->ask(line);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(!ok), ok);
        const QJsonObject reply = answer.value(QStringLiteral("reply")).toObject();
        QCOMPARE(reply.value(key).toString(), expected);
        QCOMPARE(reply.value(QStringLiteral("code")).toString(), code);
        QCOMPARE(answer.value(QStringLiteral("error")).toString(), ok ? QString() : expected);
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

    // What a plain client sends that is not a bridge request gets an error reply with its code
    // and never reaches the bus; a request the bus does not handle gets its reply, and why,
    // with its code. The hosts go on serving.
    void malformedMessagesGetErrors_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::newRow("not JSON") << QByteArray("zan.greeter") << QByteArray("{\"url\": ")
                                  << "the message is not a JSON object"
                                  << "bad-message";
        QTest::newRow("empty") << QByteArray("zan.greeter") << QByteArray()
                               << "the message is not a JSON object"
                               << "bad-message";
        QTest::newRow("an array") << QByteArray("zan.greeter") << QByteArray("[1, 2]")
                                  << "the message is not a JSON object"
                                  << "bad-message";
        QTest::newRow("no url") << QByteArray("zan.greeter") << QByteArray("{\"request\": {}}")
                                << "\"url\" is missing or not a string"
                                << "bad-url";
        QTest::newRow("url of another type")
            << QByteArray("zan.greeter") << QByteArray("{\"url\": 7}") << "\"url\" is missing or not a string"
            << "bad-url";
        QTest::newRow("url without host") << QByteArray("zan.greeter") << QByteArray("{\"url\": \"/hello\"}")
                                          << "\"url\" is not a bus URL with a host: /hello"
                                          << "bad-url";
        QTest::newRow("url of another host")
            << QByteArray("zan.greeter") << QByteArray("{\"url\": \"//zanscheduler/shutdown\"}")
            << "\"url\" names \"zanscheduler\", but the request was sent to \"greeter\""
            << "wrong-subject";
        QTest::newRow("not exported, node-addressed")
            << QByteArray("zan.node.beta") << QByteArray("{\"url\": \"//zanscheduler/shutdown\"}")
            << "\"zanscheduler\" is not exported by node beta"
            << "not-exported";
        QTest::newRow("request not an object")
            << QByteArray("zan.greeter") << QByteArray("{\"url\": \"//greeter/hello\", \"request\": [1]}")
            << "\"request\" must be a JSON object"
            << "bad-request";
        QTest::newRow("nothing bound")
            << QByteArray("zan.vacant") << QByteArray("{\"url\": \"//vacant/room\"}")
            << "nothing is bound at //vacant/room"
            << "not-bound";
        QTest::newRow("not handled") << QByteArray("zan.greeter")
                                     << QByteArray("{\"url\": \"//greeter/unknown\"}")
                                     << "the subscriber at //greeter/unknown did not handle the request"
                                     << "not-handled";
    }

    void malformedMessagesGetErrors()
    {
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QFETCH(QString, code);
        // Without a reply subject there is nobody to tell: the message is dropped.
        raw->publish(subject, payload);
        const QJsonObject reply = QJsonDocument::fromJson(raw->request(subject, payload)).object();
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        QCOMPARE(reply.value(QStringLiteral("code")).toString(), code);
        // Only what reached the bus has a reply.
        const bool reachedTheBus = code == QLatin1String("not-bound") || code == QLatin1String("not-handled");
        QCOMPARE(reply.value(QStringLiteral("reply")).isObject(), reachedTheBus);
        // The wire format as docs/cluster.md gives it, from the same plain client.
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
        // Readiness follows the bridge's connection, under the bridge's node name.
        const auto health = [&] {
            return caller.ask("//zanbase/health").value(QStringLiteral("reply")).toObject();
        };
        QCOMPARE(health().value(QStringLiteral("ready")), QJsonValue(false));
        QVERIFY2(health()
                     .value(QStringLiteral("reasons"))
                     .toArray()
                     .contains(QStringLiteral("the cluster bridge is not connected")),
                 QJsonDocument(health()).toJson().constData());
        QCOMPARE(health().value(QStringLiteral("node")).toString(), QStringLiteral("caller"));

        QVERIFY(later.start());
        QVERIFY(natscluster::waitFor(works));
        QVERIFY(natscluster::waitFor([&] { return health().value(QStringLiteral("ready")).toBool(); }));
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
            // An answer that comes late on a loaded machine is still an answer: only one that
            // never comes (nobody subscribed, a request lost in the hand-over) counts.
            const QByteArray reply =
                raw->request("zan.node.phoenix", "{\"url\": \"//greeter/hello\"}", TestTimeout);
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

    // Regression: a node flooded with more requests than it answers wrote a warning for each
    // time its queue overflowed (16,591 lines for one flood). It writes one line at once and
    // then at most one in 10 s, and the count its last line gives, with the answers that came,
    // accounts for every request sent.
    void floodIsReportedWithACount()
    {
        QTemporaryDir folder;
        Host flooded(folder.path(), QStringLiteral("flooded"),
                     natsSection(*server, QStringLiteral("flooded"),
                                 {{QStringLiteral("export"), names({"greeter", "blocking"})}}),
                     {QStringLiteral("greeter"), QStringLiteral("blocking"), QStringLiteral("zannats")});
        QVERIFY(flooded.start());
        QVERIFY(nodeReady(*raw, QStringLiteral("flooded")));
        // The answers wait unread in the client's queues, which have no limit, and are counted there.
        natsSubscription* answers = nullptr;
        natsSubscription* probeAnswers = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&answers, raw->connection, "flood.answers"), NATS_OK);
        QCOMPARE(natsConnection_SubscribeSync(&probeAnswers, raw->connection, "flood.probe"), NATS_OK);
        for (natsSubscription* sub : {answers, probeAnswers})
            QCOMPARE(natsSubscription_SetPendingLimits(sub, -1, -1), NATS_OK);
        QCOMPARE(natsConnection_Flush(raw->connection), NATS_OK);
        const auto publish = [&](const char* reply, const QByteArray& payload) {
            return natsConnection_PublishRequest(raw->connection, "zan.node.flooded", reply,
                                                 payload.constData(), payload.size());
        };

        // The node's delivery is held while large requests fill its queue (limited in bytes too)
        // and overflow it; it is let go while more arrive, so the queue overflows again and again.
        QElapsedTimer flood;
        flood.start();
        QCOMPARE(publish("flood.answers", "{\"url\": \"//blocking/hold\"}"), NATS_OK);
        QCOMPARE(natsConnection_Flush(raw->connection), NATS_OK);
        QVERIFY(natscluster::waitFor([&] {
            return flooded.ask("//blocking/holding")
                       .value(QStringLiteral("reply"))
                       .toObject()
                       .value(QStringLiteral("holding")) == QJsonValue(1);
        }));
        const int sent = 40000;
        const QByteArray request =
            "{\"url\": \"//greeter/tick\", \"request\": {\"pad\": \"" + QByteArray(4000, 'x') + "\"}}";
        for (int i = 0; i < sent; ++i) {
            if (i == sent / 2)
                QCOMPARE(flooded.ask("//blocking/release").value(QStringLiteral("ok")), QJsonValue(true));
            QCOMPARE(publish("flood.answers", request), NATS_OK);
        }
        // Once a request sent after the flood is answered, each one before it was answered or
        // dropped; a probe that is dropped too is followed by another.
        int probes = 0;
        QVERIFY(natscluster::waitFor(
            [&] {
                ++probes;
                publish("flood.probe", "{\"url\": \"//greeter/hello\"}");
                natsConnection_Flush(raw->connection);
                natsMsg* answer = nullptr;
                if (natsSubscription_NextMsg(&answer, probeAnswers, 500) != NATS_OK)
                    return false;
                natsMsg_Destroy(answer);
                return true;
            },
            60000));
        // The answer taken is the earliest one pending, which may be an earlier probe's: one more
        // request, answered on a subject of its own, orders every earlier answer before it.
        natsSubscription* last = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&last, raw->connection, "flood.last"), NATS_OK);
        QCOMPARE(natsConnection_Flush(raw->connection), NATS_OK);
        QCOMPARE(publish("flood.last", "{\"url\": \"//greeter/hello\"}"), NATS_OK);
        natsMsg* lastAnswer = nullptr;
        QCOMPARE(natsSubscription_NextMsg(&lastAnswer, last, TestTimeout), NATS_OK);
        natsMsg_Destroy(lastAnswer);
        natsSubscription_Destroy(last);
        int answered = 1; // the probe taken
        for (natsSubscription* sub : {answers, probeAnswers}) {
            int count = 0;
            QCOMPARE(natsSubscription_GetPending(sub, &count, nullptr), NATS_OK);
            answered += count;
            natsSubscription_Destroy(sub);
        }
        // The stop says what the lines have not said yet.
        QVERIFY2(flooded.stop(), flooded.errors().constData());
        const qint64 lasted = flood.elapsed();

        QList<QByteArray> reports;
        for (const QByteArray& line : flooded.log().split('\n')) {
            if (line.toLower().contains("slow consumer"))
                reports.append(line);
        }
        QVERIFY2(!reports.isEmpty(), "nothing was dropped");
        // One at the first drop, at most one more in each 10 s, one at the stop.
        QVERIFY2(reports.size() <= 2 + lasted / 10000, reports.join('\n').constData());
        static const QRegularExpression total(
            QStringLiteral("^zannats: node flooded: slow consumer: \\d+ message\\(s\\) on zan.node.flooded "
                           "dropped \\((\\d+) in all\\)"));
        const QRegularExpressionMatch match = total.match(QString::fromUtf8(reports.last()));
        QVERIFY2(match.hasMatch(), reports.last().constData());
        QCOMPARE(match.captured(1).toInt(), 1 + sent + probes - answered); // the hold, the flood, the probes
    }

    // Unusable entries of the lists are left out, each with a line saying so; the rest works.
    // A node without credentials is warned about.
    void sectionProblemsAreLogged()
    {
        const QByteArray log = beta->log();
        QVERIFY(log.contains("zannats: \"nats\": \"export\": \"bad name\" is not a usable name; left out"));
        QVERIFY(log.contains("zannats: \"nats\": \"export\": an entry that is not a string is left out"));
        QVERIFY(log.contains("zannats: \"nats\": \"greeter\" is exported, so it is not imported"));
        QVERIFY(log.contains("zannats: node beta exports [greeter], imports [], shares broadcasts [/tick]"));
        // No credentials: said once, at the start.
        QCOMPARE(log.count(
                     "zannats: node beta exports [greeter], shares broadcasts [/tick] without credentials: "),
                 1);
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

    void credentials_data()
    {
        // Names under DIR/ are files of the test's folder; the certificates are made there.
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<QJsonObject>("right");
        QTest::addColumn<QJsonObject>("wrong");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("secret"); // what no log line may show
        QTest::newRow("token") << QStringList{QStringLiteral("--auth"), QStringLiteral("s3cret-token")}
                               << QJsonObject{{QStringLiteral("token"), QStringLiteral("s3cret-token")}}
                               << QJsonObject{{QStringLiteral("token"), QStringLiteral("wr0ng-token")}}
                               << "Authorization Violation"
                               << "s3cret-token";
        QTest::newRow("user and password")
            << QStringList{QStringLiteral("--user"), QStringLiteral("zan"), QStringLiteral("--pass"),
                           QStringLiteral("s3cret-pass")}
            << QJsonObject{{QStringLiteral("user"), QStringLiteral("zan")},
                           {QStringLiteral("password"), QStringLiteral("s3cret-pass")}}
            << QJsonObject{{QStringLiteral("user"), QStringLiteral("zan")},
                           {QStringLiteral("password"), QStringLiteral("wr0ng-pass")}}
            << "Authorization Violation"
            << "s3cret-pass";
        QTest::newRow("user and password in the URL")
            << QStringList{QStringLiteral("--user"), QStringLiteral("zan"), QStringLiteral("--pass"),
                           QStringLiteral("s3cret-pass")}
            << QJsonObject{{QStringLiteral("url"), QStringLiteral("nats://zan:s3cret-pass@127.0.0.1:PORT")}}
            << QJsonObject{{QStringLiteral("url"), QStringLiteral("nats://zan:wr0ng-pass@127.0.0.1:PORT")}}
            << "Authorization Violation"
            << "s3cret-pass";
        const auto tls = [](const char* cert, const char* ca) {
            return QJsonObject{
                {QStringLiteral("tls"),
                 QJsonObject{
                     {QStringLiteral("ca"), QStringLiteral("DIR/%1.pem").arg(QLatin1String(ca))},
                     {QStringLiteral("cert"), QStringLiteral("DIR/%1.pem").arg(QLatin1String(cert))},
                     {QStringLiteral("key"), QStringLiteral("DIR/%1.key").arg(QLatin1String(cert))}}}};
        };
        const QStringList tlsServer{QStringLiteral("--tls"),          QStringLiteral("--tlscert"),
                                    QStringLiteral("DIR/server.pem"), QStringLiteral("--tlskey"),
                                    QStringLiteral("DIR/server.key"), QStringLiteral("--tlsverify"),
                                    QStringLiteral("--tlscacert"),    QStringLiteral("DIR/ca.pem")};
        // A client certificate signed by another authority than the one the server trusts;
        // a client that trusts another authority than the server's. The secret is the right
        // client's private key.
        QTest::newRow("tls, client refused")
            << tlsServer << tls("client", "ca") << tls("rogue", "ca") << "refused the client's certificate"
            << "DIR/client.key";
        QTest::newRow("tls, server not trusted")
            << tlsServer << tls("client", "ca") << tls("client", "other-ca")
            << "unable to get local issuer certificate"
            << "DIR/client.key";
    }
    // The right secret connects and forwards; a wrong one is refused by the server, and
    // forwarded requests then fail at once with why. No secret is ever written to a log.
    void credentials()
    {
        QFETCH(QStringList, serverOptions);
        QFETCH(QJsonObject, right);
        QFETCH(QJsonObject, wrong);
        QFETCH(QString, refusal);
        QFETCH(QString, secret);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto inFolder = [&](QString text) {
            return text.replace(QLatin1String("DIR/"), folder.path() + QLatin1Char('/'));
        };
        const auto objectInFolder = [&](const QJsonObject& object) {
            return QJsonDocument::fromJson(
                       inFolder(QString::fromUtf8(QJsonDocument(object).toJson())).toUtf8())
                .object();
        };
        if (secret.startsWith(QLatin1String("DIR/"))) {
            QVERIFY(makeCertificates(folder.path()));
            QFile key(inFolder(secret));
            QVERIFY(key.open(QIODevice::ReadOnly));
            secret = QString::fromLatin1(key.readAll().split('\n').value(1)); // a line of the key itself
            QVERIFY(secret.size() > 20);
        }
        for (QString& option : serverOptions)
            option = inFolder(option);
        Server guarded(serverOptions);
        QVERIFY(guarded.start());
        QJsonObject rightSection = objectInFolder(right);
        rightSection.insert(QStringLiteral("export"), names({"greeter"}));
        QJsonObject wrongSection = objectInFolder(wrong);
        wrongSection.insert(QStringLiteral("import"), names({"greeter"}));
        wrongSection.insert(QStringLiteral("timeout"), 60000);
        // A row may put the secret into the server's URL.
        const auto servers = [&](QJsonObject section, const QString& node) {
            const QString url = section.value(QStringLiteral("url")).toString();
            section = natsSection(guarded, node, section);
            if (!url.isEmpty()) {
                section.remove(QStringLiteral("url"));
                section.insert(
                    QStringLiteral("servers"),
                    QJsonArray{QString(url).replace(QLatin1String("PORT"), QString::number(guarded.port))});
            }
            return section;
        };
        Host good(folder.path(), QStringLiteral("right"), servers(rightSection, QStringLiteral("right")),
                  {QStringLiteral("greeter"), QStringLiteral("zannats")});
        Host bad(folder.path(), QStringLiteral("wrong"), servers(wrongSection, QStringLiteral("wrong")));
        QVERIFY(good.start());
        QVERIFY(bad.start());
        // The right secret: a node-addressed request to itself goes through the server.
        QVERIFY2(natscluster::waitFor([&] {
                     return good.ask("//node/right/greeter/hello").value(QStringLiteral("ok")).toBool();
                 }),
                 good.log().constData());
        // At once: the answer comes long before the request's timeout of a minute.
        const QJsonObject refused = bad.ask("//greeter/hello", 10000);
        QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
        const QString error =
            refused.value(QStringLiteral("reply")).toObject().value(QStringLiteral("error")).toString();
        QVERIFY2(
            error.startsWith(
                QStringLiteral("not connected to the cluster (cannot connect to %1: ").arg(guarded.url())) &&
                error.contains(refusal),
            qPrintable(error));
        QVERIFY2(good.stop(), good.errors().constData());
        QVERIFY2(bad.stop(), bad.errors().constData());
        for (Host* host : {&good, &bad}) {
            QVERIFY(!host->log().isEmpty());
            QVERIFY2(!host->log().contains(secret.toUtf8()), host->log().constData());
            QVERIFY(!host->log().contains("without credentials"));
            QVERIFY(!host->errors().contains(secret.toUtf8()));
        }
    }
};

QTEST_GUILESS_MAIN(tst_ZanNats)
#include "tst_zannats.moc"
