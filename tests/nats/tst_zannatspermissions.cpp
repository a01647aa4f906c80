// SPDX-License-Identifier: MIT
// Who may answer in a host's name. A server whose users each may subscribe only to their own
// exported names (in their queue groups), node subject and inbox, and publish only to what
// they import and to replies, as docs/cluster.md shows; a host "serving" that exports the
// greeter, a host "calling" that imports it, and clients and a host that try to take the
// serving host's place without its credentials.
//
// Regression: with the bridge run without credentials, a plain client subscribed to the
// greeter's subject in its queue group answered 12 of 20 of the calling host's requests, which
// the calling host took for the greeter's answers.
#include "natscluster.h"

#include <nats/nats.h>

#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

using natscluster::Host;
using natscluster::Server;
using natscluster::ticks;

namespace {

QByteArray newPassword()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
           QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

QByteArray serverConfiguration(const QByteArray& servingPassword, const QByteArray& callingPassword)
{
    return "authorization {\n"
           "  users = [\n"
           "    {user: serving, password: \"" +
           servingPassword +
           "\", permissions: {\n"
           "      publish: {deny: [\">\"]}\n"
           "      subscribe: {allow: [\"zan.greeter zan.greeter\", \"zan.node.serving\"]}\n"
           "      allow_responses: true\n"
           "    }}\n"
           "    {user: calling, password: \"" +
           callingPassword +
           "\", permissions: {\n"
           "      publish: {allow: [\"zan.greeter\", \"zan.node.serving\"]}\n"
           "      subscribe: {allow: [\"zan.node.calling\", \"_INBOX.calling.>\"]}\n"
           "      allow_responses: true\n"
           "    }}\n"
           "  ]\n"
           "}\n";
}

QJsonObject natsSection(const Server& server, const QString& node, const QString& user,
                        const QByteArray& password, const char* role)
{
    return {{QStringLiteral("servers"), QJsonArray{server.url()}},
            {QStringLiteral("node"), node},
            {QStringLiteral("user"), user},
            {QStringLiteral("password"), QString::fromLatin1(password)},
            {QLatin1String(role), QJsonArray{QStringLiteral("greeter")}}};
}

// A plain client of the server that tries to take requests meant for the serving host, and
// answers each it gets with a forged greeting; it counts what reached it.
class Intruder
{
public:
    Intruder(const QString& url, const QByteArray& user, const QByteArray& password)
    {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, url.toUtf8().constData());
        if (!user.isEmpty())
            natsOptions_SetUserInfo(options, user.constData(), password.constData());
        natsOptions_SetClosedCB(options, onClosed, this);
        if (natsConnection_Connect(&connection, options) != NATS_OK) {
            connection = nullptr;
            refusal = QString::fromUtf8(nats_GetLastError(nullptr));
        }
        natsOptions_Destroy(options);
    }
    ~Intruder()
    {
        if (connection) {
            // The closed callback is the library's last call with this object.
            natsConnection_Close(connection);
            closed.tryAcquire(1, TestTimeout);
        }
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection);
    }

    /// Subscribes to `subject` (in `queue` unless it is empty), or publishes a forged reply
    /// on it, and returns the server's last refusal: empty when it refused nothing.
    QString attempt(const QByteArray& operation, const QByteArray& subject, const QByteArray& queue)
    {
        if (!connection)
            return refusal;
        if (operation == "publish")
            natsConnection_PublishString(connection, subject.constData(), forged);
        else if (queue.isEmpty())
            natsConnection_Subscribe(&subscription, connection, subject.constData(), onRequest, this);
        else
            natsConnection_QueueSubscribe(&subscription, connection, subject.constData(), queue.constData(),
                                          onRequest, this);
        // The server's refusal comes before its answer to the ping that follows, and the
        // client takes it in as the connection's last error.
        if (natsConnection_Flush(connection) != NATS_OK)
            return QStringLiteral("the flush failed");
        const char* text = nullptr;
        return natsConnection_GetLastError(connection, &text) == NATS_OK ? QString()
                                                                         : QString::fromUtf8(text);
    }

    QAtomicInt taken;

private:
    static constexpr const char* forged = "{\"ok\": true, \"reply\": {\"greeting\": \"forged\"}}";

    static void onRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
    {
        static_cast<Intruder*>(closure)->taken.ref();
        if (natsMsg_GetReply(msg))
            natsConnection_PublishString(nc, natsMsg_GetReply(msg), forged);
        natsMsg_Destroy(msg);
    }
    static void onClosed(natsConnection*, void* closure)
    {
        static_cast<Intruder*>(closure)->closed.release();
    }

    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    QString refusal;
    QSemaphore closed;
};

} // namespace

class tst_ZanNatsPermissions : public QObject
{
    Q_OBJECT

    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<Server> server;
    QScopedPointer<Host> serving, calling, impostor;
    QByteArray servingPassword, callingPassword;

private Q_SLOTS:
    void initTestCase()
    {
        if (const char* why = natscluster::whyNoServer())
            QSKIP(why);
        servingPassword = newPassword();
        callingPassword = newPassword();
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        const QStringList users =
            natscluster::configuredBy(dir->path(), serverConfiguration(servingPassword, callingPassword));
        QVERIFY(!users.isEmpty());
        server.reset(new Server(users));
        QVERIFY(server->start());

        const QStringList greeter{QStringLiteral("greeter"), QStringLiteral("zannats")};
        serving.reset(new Host(dir->path(), QStringLiteral("serving"),
                               natsSection(*server, QStringLiteral("serving"), QStringLiteral("serving"),
                                           servingPassword, "export"),
                               greeter));
        calling.reset(new Host(dir->path(), QStringLiteral("calling"),
                               natsSection(*server, QStringLiteral("calling"), QStringLiteral("calling"),
                                           callingPassword, "import")));
        // A host that has the calling host's credentials and offers a greeter of its own.
        impostor.reset(new Host(dir->path(), QStringLiteral("impostor"),
                                natsSection(*server, QStringLiteral("impostor"), QStringLiteral("calling"),
                                            callingPassword, "export"),
                                greeter));
        QVERIFY(serving->start());
        QVERIFY(calling->start());
        QVERIFY(impostor->start());
        QVERIFY2(natscluster::waitFor([&] {
                     return calling->ask("//node/serving/greeter/hello").value(QStringLiteral("ok")).toBool();
                 }),
                 QByteArray(serving->log() + calling->log()).constData());
    }

    void cleanupTestCase()
    {
        const QByteArray failed = natscluster::stopCluster({&serving, &calling, &impostor}, server);
        QVERIFY2(failed.isEmpty(), failed.constData());
    }

    // Each attempt is refused by the server, and while the intruder stays connected every
    // answer the calling host gets is the serving host's.
    void othersCannotAnswer_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password"); // "CALLING": the calling host's
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("queue");
        QTest::addColumn<QString>("refusal");
        const QByteArray greeter = "zan.greeter";
        QTest::newRow("no credentials") << QByteArray() << QByteArray() << QByteArray("subscribe") << greeter
                                        << greeter << "Authorization Violation";
        QTest::newRow("the serving user, a guessed password")
            << QByteArray("serving") << QByteArray("guess") << QByteArray("subscribe") << greeter << greeter
            << "Authorization Violation";
        const auto asCalling = [&](const char* name, const char* operation, const char* subject,
                                   const char* queue, const char* refusal) {
            QTest::newRow(name) << QByteArray("calling") << QByteArray("CALLING") << QByteArray(operation)
                                << QByteArray(subject) << QByteArray(queue) << QString::fromLatin1(refusal);
        };
        asCalling("the greeter's queue group", "subscribe", "zan.greeter", "zan.greeter",
                  "Permissions Violation for Subscription to \"zan.greeter\" using queue \"zan.greeter\"");
        asCalling("a queue group of its own", "subscribe", "zan.greeter", "intruders",
                  "Permissions Violation for Subscription to \"zan.greeter\" using queue \"intruders\"");
        asCalling("the greeter's subject, no group", "subscribe", "zan.greeter", "",
                  "Permissions Violation for Subscription to \"zan.greeter\"");
        asCalling("the serving node's subject", "subscribe", "zan.node.serving", "",
                  "Permissions Violation for Subscription to \"zan.node.serving\"");
        asCalling("every subject", "subscribe", ">", "", "Permissions Violation for Subscription to \">\"");
        asCalling("a reply into the calling host's inbox", "publish", "_INBOX.calling.forged", "",
                  "Permissions Violation for Publish to \"_INBOX.calling.forged\"");
    }

    void othersCannotAnswer()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, operation);
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, queue);
        QFETCH(QString, refusal);
        Intruder intruder(server->url(), user, password == "CALLING" ? callingPassword : password);
        const QString refused = intruder.attempt(operation, subject, queue);
        QVERIFY2(refused.contains(refusal), qPrintable(refused));

        const int before = ticks(*serving);
        QVERIFY(before >= 0);
        const int count = 20;
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i)
            lines.append("//greeter/tick");
        const QList<QJsonObject> answers = calling->askAll(lines);
        QCOMPARE(answers.size(), count);
        for (const QJsonObject& answer : answers)
            QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), QJsonDocument(answer).toJson().constData());
        QCOMPARE(ticks(*serving), before + count);
        QCOMPARE(calling->ask("//greeter/hello")
                     .value(QStringLiteral("reply"))
                     .toObject()
                     .value(QStringLiteral("greeting"))
                     .toString(),
                 QStringLiteral("Hello, world!"));
        QCOMPARE(intruder.taken.loadRelaxed(), 0);
    }

    // A host given the calling host's credentials that exports the greeter too is refused:
    // it says so once for each subscription, does not count itself as serving, and its
    // greeter never counted a request from the cluster. The rightful hosts need nothing they
    // were not allowed, and have credentials, so neither warns.
    void impostorHostIsRefused()
    {
        const QByteArray log = impostor->log();
        const QByteArray refused = "zannats: node impostor: the server refused: Permissions Violation for "
                                   "Subscription to ";
        QCOMPARE(log.count(QByteArray(refused + "\"zan.greeter\" using queue \"zan.greeter\"\n")), 1);
        QCOMPARE(log.count(QByteArray(refused + "\"zan.node.impostor\"\n")), 1);
        QCOMPARE(log.count("refused"), 2);
        QVERIFY2(log.contains("zannats: node impostor exports [], imports [], shares broadcasts []"),
                 log.constData());
        QCOMPARE(ticks(*impostor), 0);
        for (Host* host : {serving.data(), calling.data()}) {
            QVERIFY2(!host->log().contains("refused"), host->log().constData());
            QVERIFY2(!host->log().contains("without credentials"), host->log().constData());
        }
    }
};

QTEST_GUILESS_MAIN(tst_ZanNatsPermissions)
#include "tst_zannatspermissions.moc"
