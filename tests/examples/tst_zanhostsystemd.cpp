// SPDX-License-Identifier: MIT
// The host as systemd runs it: the test plays systemd's side of the notification protocol
// on a datagram socket of its own (NOTIFY_SOCKET), starts the real zanhost, and reads what it
// is told: readiness only once requests are answered, watchdog pings at the asked rate that
// stop while the event loop is blocked, the reload and the stop.
#include "support/hostconfig.h"
#include "support/timeout.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// systemd's end of the notification socket.
class NotifySocket
{
public:
    explicit NotifySocket(const QString& path)
    {
        const QByteArray native = QFile::encodeName(path);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (size_t(native.size()) >= sizeof address.sun_path)
            return;
        std::copy(native.cbegin(), native.cend(), address.sun_path);
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isValid() const { return fd >= 0; }

    // The next message, or an empty one when none comes within `ms`.
    QByteArray next(int ms)
    {
        pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, ms) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

    // The next message holding `state`, skipping the others; empty when none comes in time.
    QByteArray nextWith(const QByteArray& state, int ms = TestTimeout)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            const QByteArray message = next(int(qMax<qint64>(1, ms - clock.elapsed())));
            if (message.split('\n').contains(state))
                return message;
        }
        return {};
    }

private:
    int fd = -1;
};

QJsonObject ask(const QString& socketPath, const QByteArray& line)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(TestTimeout))
        return {};
    socket.write(line + '\n');
    for (int i = 0; i < TestTimeout / 100 && !socket.canReadLine(); ++i)
        socket.waitForReadyRead(100);
    return QJsonDocument::fromJson(socket.readLine()).object();
}

} // namespace

class tst_ZanHostSystemd : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<NotifySocket> notify;
    QProcess host;

    QString path(const QString& name) const { return dir->filePath(name); }

    // Starts the host as systemd would, with pings asked every `watchdogMs`.
    void start(int watchdogMs)
    {
        QVERIFY(QFile::copy(QStringLiteral(BLOCKING_PATH), path(QStringLiteral("deployed/blocking.dll"))));
        QVERIFY(writeHostConfig(
            QStringLiteral(HOST_JSON_PATH), path(QStringLiteral("host.json")), dir->path(),
            QJsonObject{{QStringLiteral("control"), path(QStringLiteral("control"))}},
            QJsonObject{{QStringLiteral("loader"),
                         QJsonObject{{QStringLiteral("load-list"),
                                      QJsonArray{QStringLiteral("greeter"), QStringLiteral("blocking")}}}}}));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), path(QStringLiteral("notify")));
        environment.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(watchdogMs * 1000));
        environment.remove(QStringLiteral("WATCHDOG_PID"));
        host.setProcessEnvironment(environment);
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host.setWorkingDirectory(dir->path());
        host.start(QStringLiteral(ZANHOST_PATH),
                   {QStringLiteral("--config"), path(QStringLiteral("host.json"))});
        QVERIFY(host.waitForStarted(TestTimeout));
    }

private Q_SLOTS:
    void init()
    {
        dir = makeHostFolder(QStringLiteral(GREETER_V1_PATH), QStringLiteral("greeter.dll"));
        QVERIFY(dir);
        notify.reset(new NotifySocket(path(QStringLiteral("notify"))));
        QVERIFY(notify->isValid());
    }

    void cleanup()
    {
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished(TestTimeout);
        }
    }

    // READY=1 is the first thing said, and when it comes the control socket answers at once.
    void readyWhenServing()
    {
        start(60000);
        const QByteArray first = notify->next(TestTimeout);
        QVERIFY2(first.split('\n').contains("READY=1"), first.constData());
        QVERIFY2(first.contains("STATUS=serving 2 plug-in(s): "), first.constData());
        QVERIFY2(first.contains("greeter"), first.constData());
        const QJsonObject answer = ask(path(QStringLiteral("control")), "//greeter/hello");
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
        // The first ping follows readiness at once.
        QVERIFY(!notify->nextWith("WATCHDOG=1", 1000).isEmpty());
        ::kill(host.processId(), SIGTERM);
        const QByteArray stopping = notify->nextWith("STOPPING=1");
        QVERIFY(!stopping.isEmpty());
        QVERIFY(host.waitForFinished(TestTimeout));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }

    // The pings come at half the asked interval; with the event loop blocked they stop,
    // and they come back once it runs again.
    void watchdogFollowsTheEventLoop()
    {
        const int watchdogMs = 1000;
        start(watchdogMs);
        QVERIFY(!notify->nextWith("READY=1").isEmpty());
        QVERIFY(!notify->nextWith("WATCHDOG=1").isEmpty());
        QElapsedTimer clock;
        clock.start();
        for (int ping = 0; ping < 3; ++ping) {
            QVERIFY(!notify->nextWith("WATCHDOG=1", watchdogMs).isEmpty());
            // Well within the asked interval, and not much more often than half of it.
            QVERIFY2(clock.restart() >= watchdogMs / 4, "pings come too often");
        }
        // The loop is blocked for stallMs from about now: the longest gap between two pings
        // in the time after is about as long, and it ends with a ping.
        // The answer is written by the event loop too: it is read after the pings.
        const int stallMs = 3 * watchdogMs;
        QLocalSocket stall;
        stall.connectToServer(path(QStringLiteral("control")));
        QVERIFY(stall.waitForConnected(TestTimeout));
        stall.write("//blocking/stall {\"ms\": " + QByteArray::number(stallMs) + "}\n");
        QVERIFY(stall.waitForBytesWritten(TestTimeout));
        clock.restart();
        qint64 last = 0;
        qint64 longest = 0;
        const int window = stallMs + 2 * watchdogMs;
        while (clock.elapsed() < window &&
               !notify->nextWith("WATCHDOG=1", int(window - clock.elapsed())).isEmpty()) {
            longest = qMax(longest, clock.elapsed() - last);
            last = clock.elapsed();
        }
        QVERIFY2(longest >= stallMs - watchdogMs / 2, qPrintable(QString::number(longest)));
        for (int i = 0; i < TestTimeout / 100 && !stall.canReadLine(); ++i)
            stall.waitForReadyRead(100);
        QCOMPARE(QJsonDocument::fromJson(stall.readLine()).object().value(QStringLiteral("ok")).toBool(),
                 true);
    }

    // SIGHUP: RELOADING=1, then READY=1 once the configuration is read again.
    void reloadIsAnnounced()
    {
        start(60000);
        QVERIFY(!notify->nextWith("READY=1").isEmpty());
        ::kill(host.processId(), SIGHUP);
        QVERIFY(!notify->nextWith("RELOADING=1").isEmpty());
        QVERIFY(!notify->nextWith("READY=1").isEmpty());
        QCOMPARE(ask(path(QStringLiteral("control")), "//greeter/hello").value(QStringLiteral("ok")).toBool(),
                 true);
    }
};

QTEST_GUILESS_MAIN(tst_ZanHostSystemd)
#include "tst_zanhostsystemd.moc"
