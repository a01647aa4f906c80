// SPDX-License-Identifier: MIT
// The host's control socket as an operator uses it: a host process listening on a socket in
// a temporary folder, `zanhost --connect` and raw local sockets as clients, well and badly
// behaved.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Text that does not parse gives an empty object, so a reply that never came fails in the
// comparisons that follow and not here.
QJsonObject parseLine(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// Reads one reply line from a connected client, waiting at most 10 s.
QByteArray readReply(QLocalSocket& socket)
{
    for (int i = 0; i < TestTimeout / 100 && !socket.canReadLine(); ++i) {
        if (!socket.waitForReadyRead(100) && socket.state() != QLocalSocket::ConnectedState)
            break;
    }
    return socket.canReadLine() ? socket.readLine() : QByteArray();
}

QString greetingOf(const QJsonObject& answer)
{
    return answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("greeting")).toString();
}

// How many calls wait in //blocking/hold now, asked on `client`.
int holdingOn(QLocalSocket& client)
{
    client.write("//blocking/holding\n");
    return parseLine(readReply(client))
        .value(QStringLiteral("reply"))
        .toObject()
        .value(QStringLiteral("holding"))
        .toInt();
}

// Returns the result instead of verifying it here, so that a QVERIFY around the call ends the test
// itself.
bool connectTo(QLocalSocket& socket, const QString& path)
{
    socket.connectToServer(path);
    return socket.waitForConnected(TestTimeout);
}

// A socket file nobody listens on, as a host killed without clean-up leaves it.
bool makeStaleSocket(const QString& path)
{
    // The socket API takes bytes, so the path is converted to the encoding that Qt uses for file
    // names.
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since one byte of sun_path has to remain for the terminating
    // zero. The address was zeroed above, so that byte is there after the copy.
    if (size_t(native.size()) >= sizeof address.sun_path)
        return false;
    std::copy(native.cbegin(), native.cend(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() is what creates the file. There is no listen(), and closing the descriptor does not
    // delete the file, so a path stays behind on which connecting is refused.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// Root may connect to any socket and is held to no process limit: a host that must meet
// them runs as nobody, in a folder made nobody's.
constexpr uid_t nobody = 65534;

bool giveFolderTo(const QString& folder, uid_t user)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    bool given = ::chown(QFile::encodeName(folder).constData(), user, user) == 0;
    while (given && it.hasNext())
        given = ::lchown(QFile::encodeName(it.next()).constData(), user, user) == 0;
    return given;
}

// Makes `program` run as nobody, through setpriv.
void asNobody(QString* program, QStringList* arguments)
{
    *arguments =
        QStringList{QStringLiteral("--reuid=%1").arg(nobody), QStringLiteral("--regid=%1").arg(nobody),
                    QStringLiteral("--clear-groups"), *program} +
        *arguments;
    *program = QStringLiteral("setpriv");
}

// Sets the soft limit on processes of the host `pid`. Only the host's own user may change
// its limits without privileges that root in a container may lack, so root does it as nobody.
bool setProcessLimit(qint64 pid, rlim_t soft)
{
    QString program = QStringLiteral("prlimit");
    QStringList arguments{
        QStringLiteral("--pid"), QString::number(pid),
        QStringLiteral("--nproc=%1:")
            .arg(soft == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(soft))};
    if (::geteuid() == 0)
        asNobody(&program, &arguments);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(TestTimeout) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

class tst_ZanHostControl : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Owns the started processes. The tests hold plain pointers into it, which stay valid while
    // the vector grows because the QProcess objects themselves do not move; cleanup() ends their
    // life.
    std::vector<std::unique_ptr<QProcess>> hosts;

    QString path(const QString& name) const { return dir->filePath(name); }
    QString socketPath() const { return path(QStringLiteral("ctl.sock")); }

    void writeConfig(const QJsonObject& hostSection = {}, const QJsonObject& sections = {})
    {
        QVERIFY(writeHostConfig(QStringLiteral(HOST_JSON_PATH), path(QStringLiteral("host.json")),
                                dir->path(), hostSection, sections));
    }

    // Starts a host; with `listening` waits until its control socket answers. With
    // `unprivileged`, a test run as root runs it as nobody.
    QProcess* startHost(const QStringList& extra, bool listening = true, bool unprivileged = false)
    {
        hosts.emplace_back(new QProcess);
        QProcess* host = hosts.back().get();
        host->setWorkingDirectory(dir->path());
        QStringList arguments =
            QStringList{QStringLiteral("--config"), path(QStringLiteral("host.json"))} + extra;
        QString program = QStringLiteral(ZANHOST_PATH);
        if (unprivileged && ::geteuid() == 0) {
            if (!giveFolderTo(dir->path(), nobody))
                return nullptr;
            asNobody(&program, &arguments);
        }
        host->start(program, arguments);
        if (!host->waitForStarted(TestTimeout))
            return nullptr;
        if (listening) {
            for (int i = 0; i < 100; ++i) {
                QLocalSocket probe;
                probe.connectToServer(socketPath());
                if (probe.waitForConnected(100))
                    return host;
                if (host->state() != QProcess::Running)
                    return nullptr;
                QTest::qWait(50);
            }
            return nullptr;
        }
        return host;
    }

    // True only for an orderly end: within 20 s, not by a crash or an unhandled signal, and with
    // status 0. The order of the conditions matters, as the exit status is not known before the
    // process has finished.
    bool stopHost(QProcess* host)
    {
        ::kill(pid_t(host->processId()), SIGTERM);
        return host->waitForFinished(20000) && host->exitStatus() == QProcess::NormalExit &&
               host->exitCode() == 0;
    }

    // zanhost --connect PATH ...: the exit status and the reply line.
    int connect(const QString& socket, const QStringList& request, QJsonObject* reply)
    {
        QProcess client;
        client.start(QStringLiteral(ZANHOST_PATH),
                     QStringList{QStringLiteral("--connect"), socket} + request);
        // -1 stands for a client that did not start or did not finish in time, and matches none of
        // the statuses expected from the program. *reply is then left as it was.
        if (!client.waitForFinished(20000))
            return -1;
        *reply = parseLine(client.readAllStandardOutput().trimmed());
        return client.exitCode();
    }

private Q_SLOTS:
    // Runs before each data row, so each one starts with an empty socket path and a default
    // configuration.
    void init()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
        writeConfig();
    }

    // Runs after each data row, also when it failed halfway through. Hosts go before the folder
    // because it is their working directory and holds their socket; kill() cannot be ignored, so
    // the wait is short.
    void cleanup()
    {
        for (auto& host : hosts) {
            if (host->state() != QProcess::NotRunning) {
                host->kill();
                host->waitForFinished(TestTimeout);
            }
        }
        hosts.clear();
        dir.reset();
    }

    // Status 0 means that the bus handled the request. Status 1 covers both a bus that answered
    // false, where "reply" is still present, and a line that was refused, where "error" takes its
    // place.
    void connectRequests_data()
    {
        QTest::addColumn<QStringList>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("member"); // of the reply, or of the error line
        QTest::newRow("diagnostics") << QStringList{QStringLiteral("//zanbase/health")} << 0 << "reply";
        QTest::newRow("plug-in") << QStringList{QStringLiteral("//greeter/hello"),
                                                QStringLiteral("{\"name\": \"x\"}")}
                                 << 0 << "reply";
        QTest::newRow("bus answered false") << QStringList{QStringLiteral("//nobody/here")} << 1 << "reply";
        QTest::newRow("malformed line")
            << QStringList{QStringLiteral("//greeter/hello"), QStringLiteral("{")} << 1 << "error";
    }
    void connectRequests()
    {
        QFETCH(QStringList, request);
        QFETCH(int, status);
        QFETCH(QString, member);
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QJsonObject reply;
        QCOMPARE(connect(socketPath(), request, &reply), status);
        QVERIFY2(reply.contains(member), QJsonDocument(reply).toJson().constData());
        // The data row checks just that the member exists, so this one request is looked into as
        // well. isDouble() is the test for a JSON number.
        if (status == 0 && request.first() == QLatin1String("//zanbase/health"))
            QVERIFY(reply.value(QStringLiteral("reply"))
                        .toObject()
                        .value(QStringLiteral("uptime-ms"))
                        .isDouble());
        QVERIFY(stopHost(host));
    }

    // A request nothing handled says why, the same on standard input and on the control
    // socket; "ok" and "reply" stay as they were, and a handled one has no "error".
    void unhandledRequestSaysWhy_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::newRow("handled") << QByteArray("//greeter/hello") << true << QString();
        QTest::newRow("nothing bound")
            << QByteArray("//counter/get") << false << "nothing is bound at //counter/get";
        QTest::newRow("the subscriber declines")
            << QByteArray("//greeter/nothing {\"a\": 1}") << false
            << "the subscriber at //greeter/nothing did not handle the request";
        QTest::newRow("a broadcast nobody handles")
            << QByteArray("/nobody-listens") << false
            << "no subscriber handled the broadcast of /nobody-listens";
        QTest::newRow("no password in the reason")
            << QByteArray("//user:secret@counter/get") << false << "nothing is bound at //user@counter/get";
    }
    void unhandledRequestSaysWhy()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QLocalSocket client;
        QVERIFY(connectTo(client, socketPath()));
        client.write(line + '\n');
        const QJsonObject answers[] = {askStandardInput(host, line), parseLine(readReply(client))};
        for (const QJsonObject& answer : answers) {
            QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(ok));
            QVERIFY(answer.value(QStringLiteral("reply")).isObject());
            QCOMPARE(answer.value(QStringLiteral("error")).toString(), error);
            QCOMPARE(answer.contains(QStringLiteral("error")), !ok);
        }
        QVERIFY(stopHost(host));
    }

    // The socket is the owner's only, is named by the configuration as well, and goes with
    // the host; without a host there --connect says so with 2.
    void socketFileLifetime()
    {
        writeConfig(QJsonObject{{QStringLiteral("control"), socketPath()}});
        QProcess* host = startHost({});
        QVERIFY(host);
        // Qt makes the socket its owner's (0700) as it appears; the host narrows it to 0600
        // right after, and a client may connect in between.
        struct stat status;
        const auto mode = [&] {
            return ::stat(QFile::encodeName(socketPath()).constData(), &status) == 0 ? status.st_mode & 0777
                                                                                     : mode_t(0);
        };
        QTRY_COMPARE(mode(), mode_t(0600));
        QVERIFY(S_ISSOCK(status.st_mode));
        QVERIFY(stopHost(host));
        QVERIFY(!QFile::exists(socketPath()));
        QJsonObject reply;
        QCOMPARE(connect(socketPath(), {QStringLiteral("//zanbase/health")}, &reply), 2);
    }

    void staleSocketIsReplaced()
    {
        // Makes sure that the path is really taken before the host starts; otherwise the test
        // would pass without anything being replaced.
        QVERIFY(makeStaleSocket(socketPath()));
        QVERIFY(QFile::exists(socketPath()));
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QJsonObject reply;
        // A request that gets through proves that the path now leads to the new host and not to
        // the leftover file.
        QCOMPARE(connect(socketPath(), {QStringLiteral("//zanbase/health")}, &reply), 0);
        QVERIFY(stopHost(host));
    }

    void occupiedPathIsRefused_data()
    {
        QTest::addColumn<bool>("liveHost");
        QTest::addColumn<bool>("forbidden"); // the second host may not connect to the first's socket
        QTest::addColumn<QString>("message");
        QTest::newRow("a live host's socket") << true << false << "another process listens";
        // Regression: connect() failing with EACCES was taken for a stale socket, and another
        // user's live socket was removed.
        QTest::newRow("another user's live socket")
            << true << true << "cannot tell whether another process listens";
        QTest::newRow("a regular file") << false << false << "is not a socket";
    }
    void occupiedPathIsRefused()
    {
        QFETCH(bool, liveHost);
        QFETCH(bool, forbidden);
        QFETCH(QString, message);
        QProcess* first = nullptr;
        if (liveHost) {
            first = startHost({QStringLiteral("--control"), socketPath()});
            QVERIFY(first);
        } else {
            QFile file(socketPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("precious");
        }
        // Root's socket (0600) shuts nobody out; for any other user, its own socket with no
        // permissions left does.
        const QByteArray socketFile = QFile::encodeName(socketPath());
        const bool shutOwnerOut = forbidden && ::geteuid() != 0;
        if (shutOwnerOut)
            QCOMPARE(::chmod(socketFile.constData(), 0), 0);
        QProcess* second = startHost({QStringLiteral("--control"), socketPath()}, false, forbidden);
        QVERIFY(second);
        QVERIFY(second->waitForFinished(20000));
        if (shutOwnerOut)
            QCOMPARE(::chmod(socketFile.constData(), S_IRUSR | S_IWUSR), 0);
        const QString log = QString::fromLocal8Bit(second->readAllStandardError());
        QVERIFY2(log.contains(message), qPrintable(log));
        QCOMPARE(second->exitCode(), 2);
        if (first) {
            QJsonObject reply;
            QCOMPARE(connect(socketPath(), {QStringLiteral("//zanbase/health")}, &reply), 0);
            QVERIFY(stopHost(first));
        } else {
            QFile file(socketPath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("precious"));
        }
    }

    // Whoever may write to the socket's folder could put their own socket in its place.
    void socketFolderOthersMayWriteIsRefused()
    {
        const QString folder = path(QStringLiteral("open"));
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder, QFile::permissions(folder) | QFile::WriteOther));
        const QString socket = folder + QStringLiteral("/ctl.sock");
        QProcess* host = startHost({QStringLiteral("--control"), socket}, false);
        QVERIFY(host);
        QVERIFY(host->waitForFinished(20000));
        const QString log = QString::fromLocal8Bit(host->readAllStandardError());
        const QRegularExpression refusal(
            QStringLiteral("refused to listen on %1: the folder %2 is owned by uid %3 and "
                           "gid \\d+ with mode 0757")
                .arg(QRegularExpression::escape(socket), QRegularExpression::escape(folder))
                .arg(::geteuid()));
        QVERIFY2(refusal.match(log).hasMatch(), qPrintable(log));
        QCOMPARE(host->exitCode(), 2);
        QVERIFY(!QFile::exists(socket));
    }

    // Regression: a connection whose worker thread the system would not create (the host at
    // its process limit) was kept with its lines never answered, and the host's stop waited
    // its whole grace for a worker that never ran. It is refused with an error line; the
    // next connection, once threads start again, is served, and the stop gives up nothing.
    void connectionWithoutWorkerIsRefused()
    {
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()}, true, true);
        QVERIFY(host);
        rlimit own = {};
        QCOMPARE(::getrlimit(RLIMIT_NPROC, &own), 0); // the host's too, inherited
        QVERIFY(setProcessLimit(host->processId(), 0));
        QByteArray refusal;
        {
            QLocalSocket client;
            QVERIFY(connectTo(client, socketPath()));
            client.write("//zanbase/health\n");
            refusal = readReply(client);
        }
        QVERIFY(setProcessLimit(host->processId(), own.rlim_cur));
        QCOMPARE(parseLine(refusal).value(QStringLiteral("error")).toString(),
                 QStringLiteral("cannot start a worker for the connection"));
        QJsonObject reply;
        QCOMPARE(connect(socketPath(), {QStringLiteral("//zanbase/health")}, &reply), 0);
        QVERIFY(stopHost(host));
        const QString log = QString::fromLocal8Bit(host->readAllStandardError());
        QVERIFY2(log.contains(
                     QStringLiteral("zanbase: the thread zanhost control connection could not be started")),
                 qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("gave up")), qPrintable(log));
    }

    // A mask changed through the socket applies to the host's next named line.
    void liveMaskChange()
    {
        // The same request is sent before and after the change, so any difference in the log comes
        // from the mask.
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QJsonObject reply;
        QCOMPARE(connect(socketPath(), {QStringLiteral("//greeter/hello")}, &reply), 0);
        QCOMPARE(connect(socketPath(),
                         {QStringLiteral("//zanbase/loggers/set"),
                          QStringLiteral("{\"name\": \"zanbase\", \"level\": 8, \"on\": true}")},
                         &reply),
                 0);
        // The reply gives the mask as it was, 7, which has bit 8 clear. Setting it gives 7 + 8 =
        // 15, the number in the log line below.
        QCOMPARE(reply.value(QStringLiteral("reply")).toObject().value(QStringLiteral("was")).toInt(), 7);
        QCOMPARE(connect(socketPath(), {QStringLiteral("//greeter/hello")}, &reply), 0);
        QVERIFY(stopHost(host));
        const QString log = QString::fromLocal8Bit(host->readAllStandardError());
        QVERIFY2(log.contains(QStringLiteral("logger \"zanbase\" mask changed from 7 to 15")),
                 qPrintable(log));
        // Requests are traced (bit 8) only after the change.
        QCOMPARE(log.count(QStringLiteral("(>) //greeter/hello")), 1);
        // The count alone would also fit a host that traced the first request and not the second;
        // the order in the log rules that out.
        QVERIFY(log.indexOf(QStringLiteral("mask changed")) <
                log.indexOf(QStringLiteral("(>) //greeter/hello")));
    }

    void misbehavingClient_data()
    {
        QTest::addColumn<QString>("misbehaviour");
        QTest::newRow("line over 1 MiB") << "overlong";
        QTest::newRow("never a newline") << "no newline";
        QTest::newRow("gone before its replies") << "gone";
        QTest::newRow("never reads its replies") << "no reading";
    }
    // One client misbehaves; another one, connected before and after, is served all along.
    void misbehavingClient()
    {
        QFETCH(QString, misbehaviour);
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QLocalSocket good;
        QVERIFY(connectTo(good, socketPath()));
        QLocalSocket bad;
        QVERIFY(connectTo(bad, socketPath()));

        if (misbehaviour == QLatin1String("overlong")) {
            bad.write("//greeter/hello " + QByteArray((1 << 20) + 10, 'x'));
            QVERIFY(bad.waitForBytesWritten(TestTimeout) || bad.bytesToWrite() == 0);
            const QJsonObject answer = parseLine(readReply(bad));
            QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(QLatin1String("longer than")),
                     QJsonDocument(answer).toJson().constData());
            QVERIFY(bad.state() == QLocalSocket::UnconnectedState || bad.waitForDisconnected(TestTimeout));
        } else if (misbehaviour == QLatin1String("no newline")) {
            bad.write("//zanbase/health");
            bad.flush();
        } else if (misbehaviour == QLatin1String("gone")) {
            for (int i = 0; i < 50; ++i)
                bad.write("//zanbase/injections\n");
            bad.flush();
            bad.abort();
        } else {
            // Asks for far more replies than the host keeps unread for one client (16 MiB),
            // and takes in next to nothing until the host has given up on it.
            bad.setReadBufferSize(1);
            const QByteArray requests = QByteArray("//zanbase/injections\n").repeated(20000);
            bad.write(requests);
            QVERIFY(bad.waitForBytesWritten(TestTimeout) || bad.bytesToWrite() == 0);
            QByteArray log;
            QTRY_VERIFY_WITH_TIMEOUT((log += host->readAllStandardError()).contains("connection was dropped"),
                                     30000);
            bad.setReadBufferSize(0);
        }

        for (int i = 0; i < 3; ++i) {
            good.write("//zanbase/health\n");
            const QJsonObject answer = parseLine(readReply(good));
            QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
        }
        QLocalSocket later;
        QVERIFY(connectTo(later, socketPath()));
        later.write("//greeter/hello\n");
        QCOMPARE(parseLine(readReply(later)).value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(host->state(), QProcess::Running);
        if (misbehaviour == QLatin1String("no reading")) {
            // The host dropped it: what it had sent is all there is.
            for (int i = 0; i < TestTimeout / 100 && bad.state() == QLocalSocket::ConnectedState; ++i)
                bad.waitForDisconnected(100);
            QCOMPARE(bad.state(), QLocalSocket::UnconnectedState);
            QVERIFY(bad.readAll().count('\n') < 20000);
        }
        QVERIFY(stopHost(host));
    }

    void blockedRequest_data()
    {
        QTest::addColumn<bool>("onSocket"); // the blocked request came on a connection, or on stdin
        QTest::addColumn<QString>("ending");
        QTest::newRow("connection, released") << true << "released";
        QTest::newRow("stdin, released") << false << "released";
        QTest::newRow("connection closed while it waits") << true << "client gone";
        QTest::newRow("connection, host stopped") << true << "stopped";
        QTest::newRow("stdin, host stopped") << false << "stopped";
    }
    // While a request waits inside a plug-in, another connection and standard input are
    // answered; the lines sent after it on the same channel are answered after it, in order.
    // A stop does not wait for it beyond the grace period.
    void blockedRequest()
    {
        QFETCH(bool, onSocket);
        QFETCH(QString, ending);
        QVERIFY(QFile::copy(QStringLiteral(BLOCKING_PATH), path(QStringLiteral("deployed/blocking.dll"))));
        writeConfig(
            QJsonObject{{QStringLiteral("stop-grace"), 300}},
            QJsonObject{{QStringLiteral("loader"),
                         QJsonObject{{QStringLiteral("load-list"),
                                      QJsonArray{QStringLiteral("greeter"), QStringLiteral("blocking")}}}}});
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        const QByteArray lines = "//blocking/hold\n//zanbase/health\n//greeter/hello {\"name\": \"after\"}\n";
        QLocalSocket blocked;
        QVERIFY(connectTo(blocked, socketPath()));
        QLocalSocket other;
        QVERIFY(connectTo(other, socketPath()));
        if (onSocket) {
            blocked.write(lines);
            QVERIFY(blocked.waitForBytesWritten(TestTimeout) || blocked.bytesToWrite() == 0);
        } else {
            host->write(lines);
        }
        const auto holding = [&] { return holdingOn(other); };
        QTRY_COMPARE_WITH_TIMEOUT(holding(), 1, TestTimeout);

        // The other channels are answered meanwhile; the blocked one has nothing yet.
        other.write("//greeter/hello {\"name\": \"other\"}\n");
        QCOMPARE(parseLine(readReply(other))
                     .value(QStringLiteral("reply"))
                     .toObject()
                     .value(QStringLiteral("greeting"))
                     .toString(),
                 QStringLiteral("Hello, other!"));
        if (onSocket) {
            QCOMPARE(greetingOf(askStandardInput(host, "//greeter/hello {\"name\": \"stdin\"}")),
                     QStringLiteral("Hello, stdin!"));
            QVERIFY(!blocked.canReadLine());
        } else {
            QVERIFY(!host->canReadLine());
        }

        if (ending == QLatin1String("stopped")) {
            ::kill(pid_t(host->processId()), SIGTERM);
            QVERIFY(host->waitForFinished(20000));
            const QString log = QString::fromLocal8Bit(host->readAllStandardError());
            QVERIFY2(host->exitStatus() == QProcess::NormalExit && host->exitCode() == 4, qPrintable(log));
            QVERIFY2(log.contains(onSocket
                                      ? QStringLiteral("stop gave up after 300 ms on 1 control connection")
                                      : QStringLiteral("stop gave up after 300 ms on 1 request line")),
                     qPrintable(log));
            return;
        }
        if (ending == QLatin1String("client gone"))
            blocked.abort();
        other.write("//blocking/release\n");
        QCOMPARE(parseLine(readReply(other)).value(QStringLiteral("ok")).toBool(), true);
        QList<QJsonObject> answers;
        for (int i = 0; i < 3 && ending == QLatin1String("released"); ++i) {
            if (onSocket) {
                answers.append(parseLine(readReply(blocked)));
            } else {
                for (int j = 0; j < 100 && !host->canReadLine(); ++j)
                    host->waitForReadyRead(100);
                answers.append(parseLine(host->readLine()));
            }
        }
        if (ending == QLatin1String("released")) {
            QCOMPARE(answers.size(), 3);
            QCOMPARE(answers[0].value(QStringLiteral("url")).toString(), QStringLiteral("//blocking/hold"));
            QCOMPARE(answers[1].value(QStringLiteral("url")).toString(), QStringLiteral("//zanbase/health"));
            QCOMPARE(answers[2]
                         .value(QStringLiteral("reply"))
                         .toObject()
                         .value(QStringLiteral("greeting"))
                         .toString(),
                     QStringLiteral("Hello, after!"));
        }
        // Nothing waits any more, and the host goes on serving.
        QTRY_COMPARE_WITH_TIMEOUT(holding(), 0, TestTimeout);
        QVERIFY(stopHost(host));
    }

    void slowPluginLoad_data()
    {
        QTest::addColumn<bool>("stopped"); // SIGTERM while the constructor runs, or let it end
        QTest::newRow("constructor ends") << false;
        QTest::newRow("stopped during the constructor") << true;
    }
    // Regression: the loader ran on the main thread, so a hot-deployed plug-in whose root
    // constructor took seconds froze standard input, the control socket and SIGTERM for as long.
    void slowPluginLoad()
    {
        QFETCH(bool, stopped);
        writeConfig(QJsonObject{{QStringLiteral("stop-grace"), 300}});
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QVERIFY(QFile::copy(QStringLiteral(SLOW_PATH), path(QStringLiteral("hot-deploy/slow.dll.part"))));
        QVERIFY(QFile::rename(path(QStringLiteral("hot-deploy/slow.dll.part")),
                              path(QStringLiteral("hot-deploy/slow.dll"))));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("slow.entered"))), TestTimeout);

        // The constructor runs on: both channels are answered meanwhile, introspection too.
        QCOMPARE(greetingOf(askStandardInput(host, "//greeter/hello {\"name\": \"stdin\"}")),
                 QStringLiteral("Hello, stdin!"));
        QLocalSocket client;
        QVERIFY(connectTo(client, socketPath()));
        client.write("//zanbase/health\n//zanbase/plugins\n//slow/ready\n");
        QCOMPARE(parseLine(readReply(client)).value(QStringLiteral("ok")).toBool(), true);
        const QJsonObject plugins = parseLine(readReply(client));
        QVERIFY(plugins.value(QStringLiteral("ok")).toBool());
        const QJsonArray families =
            plugins.value(QStringLiteral("reply")).toObject().value(QStringLiteral("plugins")).toArray();
        QVERIFY2(!families.isEmpty() &&
                     families.at(0).toObject().value(QStringLiteral("library")) == QLatin1String("greeter"),
                 QJsonDocument(plugins).toJson().constData());
        QCOMPARE(parseLine(readReply(client)).value(QStringLiteral("ok")).toBool(), false);

        if (stopped) {
            // The constructor would go on for 20 s: the stop waits for it 300 ms, and says so.
            ::kill(pid_t(host->processId()), SIGTERM);
            QVERIFY(host->waitForFinished(TestTimeout));
            const QString log = QString::fromLocal8Bit(host->readAllStandardError());
            QVERIFY2(host->exitStatus() == QProcess::NormalExit && host->exitCode() == 4, qPrintable(log));
            QVERIFY2(log.contains(QStringLiteral(
                         "stop gave up after 300 ms on the loader's thread, still loading slow")),
                     qPrintable(log));
            return;
        }
        QFile release(path(QStringLiteral("slow.release")));
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        const auto ready = [&] {
            client.write("//slow/ready\n");
            return parseLine(readReply(client)).value(QStringLiteral("ok")).toBool();
        };
        QTRY_VERIFY_WITH_TIMEOUT(ready(), TestTimeout);
        QVERIFY(stopHost(host));
    }

    // Regression: lines behind a request that never returned were all read and held, so the
    // host grew by every line sent. At the bound it stops reading standard input, the rest
    // waits in the pipe, and once the request returns every line is answered, in order.
    void standardInputStopsAtTheBound()
    {
        QVERIFY(QFile::copy(QStringLiteral(BLOCKING_PATH), path(QStringLiteral("deployed/blocking.dll"))));
        writeConfig(
            {},
            QJsonObject{{QStringLiteral("loader"),
                         QJsonObject{{QStringLiteral("load-list"),
                                      QJsonArray{QStringLiteral("greeter"), QStringLiteral("blocking")}}}}});
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QLocalSocket other;
        QVERIFY(connectTo(other, socketPath()));
        const auto holding = [&] { return holdingOn(other); };
        // 10,000 lines of 19 bytes: several times what the pipe, one read and the bound hold.
        const int count = 10000;
        host->write("//blocking/hold\n" + QByteArray("//blocking/holding\n").repeated(count));
        QTRY_COMPARE_WITH_TIMEOUT(holding(), 1, TestTimeout);
        // Written as long as the host reads; it stops reading, so the rest stays unwritten.
        while (host->waitForBytesWritten(300)) {
        }
        QVERIFY2(host->bytesToWrite() > 100000, qPrintable(QString::number(host->bytesToWrite())));
        QVERIFY(!host->canReadLine());

        other.write("//blocking/release\n");
        QCOMPARE(parseLine(readReply(other)).value(QStringLiteral("ok")).toBool(), true);
        QList<QByteArray> urls;
        const QDeadlineTimer deadline(TestTimeout);
        while (urls.size() < count + 1 && !deadline.hasExpired()) {
            while (host->canReadLine())
                urls.append(parseLine(host->readLine()).value(QStringLiteral("url")).toString().toUtf8());
            if (urls.size() < count + 1)
                host->waitForReadyRead(100);
        }
        QCOMPARE(urls.size(), count + 1);
        QCOMPARE(urls.first(), QByteArray("//blocking/hold"));
        QCOMPARE(urls.count("//blocking/holding"), count);
        QVERIFY(stopHost(host));
    }

    // Far more lines at once than a connection may have under way: all answered, in order.
    void manyLinesInOrder()
    {
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        QLocalSocket client;
        QVERIFY(connectTo(client, socketPath()));
        const int count = 500;
        QByteArray lines;
        for (int i = 0; i < count; ++i)
            lines += QStringLiteral("//greeter/hello {\"name\": \"%1\"}\n").arg(i).toUtf8();
        client.write(lines);
        for (int i = 0; i < count; ++i) {
            const QJsonObject answer = parseLine(readReply(client));
            QCOMPARE(
                answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("greeting")).toString(),
                QStringLiteral("Hello, %1!").arg(i));
        }
        QVERIFY(stopHost(host));
    }

    void hundredClientsAtOnce()
    {
        QProcess* host = startHost({QStringLiteral("--control"), socketPath()});
        QVERIFY(host);
        const int count = 100;
        // Holds the sockets until the end of the test, so all 100 connections are open together
        // and none is closed to make room for the next.
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back(new QLocalSocket);
            QVERIFY(connectTo(*clients.back(), socketPath()));
        }
        // Written in a loop of its own, before any reply is read, so that requests from different
        // clients can be pending side by side.
        for (int i = 0; i < count; ++i)
            clients[size_t(i)]->write(QStringLiteral("//greeter/hello {\"name\": \"%1\"}\n").arg(i).toUtf8());
        for (int i = 0; i < count; ++i) {
            const QJsonObject answer = parseLine(readReply(*clients[size_t(i)]));
            // Each client sent its own number, so a reply delivered to the wrong one is noticed:
            // client 42 accepts nothing but "Hello, 42!".
            QCOMPARE(
                answer.value(QStringLiteral("reply")).toObject().value(QStringLiteral("greeting")).toString(),
                QStringLiteral("Hello, %1!").arg(i));
        }
        QVERIFY(stopHost(host));
    }
};

// An application without a GUI is enough for sockets and processes, so the test also runs on a
// machine with no display.
QTEST_GUILESS_MAIN(tst_ZanHostControl)
#include "tst_zanhostcontrol.moc"
