// SPDX-License-Identifier: MIT
#pragma once
// Real processes for the cluster bridge's tests and benchmark: a messaging server on a
// loopback port and zanhost processes that load zannats.dll (and the greeter) from the
// build tree. Paths come from the build: ZANHOST_PATH, ZANNATS_DIR, GREETER_V1_DIR, and
// FAULTY_DIR when the test plug-in whose subscriber throws is at hand.

#include "../support/timeout.h" // also built into the benchmark, which has no tests/ include path

#include <nats/nats.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace natscluster {

/// The server program, or empty when it is not installed (Debian puts it in /usr/sbin).
inline QString serverProgram()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nats-server"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            QStringLiteral("nats-server"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found;
}

/// Why the cluster tests cannot run here, or null when they can.
inline const char* whyNoServer()
{
    return serverProgram().isEmpty() ? "nats-server is not installed (scripts/deps.sh installs it): the "
                                       "cluster bridge is not tested"
                                     : nullptr;
}

/// A loopback port nobody listens on now.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

/// Waits (bounded) until `done` holds, letting events run meanwhile.
template <class F> bool waitFor(F done, int timeoutMs = TestTimeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

/// Writes a server configuration file into `folder` and returns the server options that
/// read it; empty when it could not be written.
inline QStringList configuredBy(const QString& folder, const QByteArray& configuration)
{
    QFile file(folder + QStringLiteral("/server.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(configuration) != configuration.size())
        return {};
    return {QStringLiteral("-c"), file.fileName()};
}

/// A messaging server on 127.0.0.1, started and stopped by its owner; it keeps its port
/// across a restart.
class Server
{
public:
    explicit Server(QStringList extra = {}, int port = 0)
        : extra(std::move(extra))
        , port(port ? port : freePort())
    {}
    ~Server() { stop(); }

    QString url() const { return QStringLiteral("nats://127.0.0.1:%1").arg(port); }

    /// Starts the server and waits until it accepts clients.
    bool start()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(serverProgram(), QStringList{QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                                                   QStringLiteral("-p"), QString::number(port)} +
                                           extra);
        if (!process.waitForStarted(5000))
            return false;
        QByteArray log;
        return waitFor([&] {
                   process.waitForReadyRead(20);
                   log += process.readAll();
                   return log.contains("Server is ready") || process.state() != QProcess::Running;
               }) &&
               process.state() == QProcess::Running;
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    const QStringList extra;
    const int port;

private:
    QProcess process;
};

/// A zanhost process with its own folder, configuration and log file.
class Host
{
public:
    /// `nats` is the configuration's "nats" section; `plugins` the load-list; `hotDeploy`
    /// gives the host a hot-deploy folder; `zanhost` is its own section.
    Host(const QString& folder, const QString& name, const QJsonObject& nats,
         const QStringList& plugins = {QStringLiteral("zannats")}, bool hotDeploy = false,
         const QJsonObject& zanhost = {})
        : folder(folder)
        , name(name)
    {
        QDir(folder).mkpath(name + QStringLiteral("/deployed"));
        QJsonArray libraryPaths{QStringLiteral(ZANNATS_DIR), QStringLiteral(GREETER_V1_DIR)};
#ifdef FAULTY_DIR
        libraryPaths.append(QStringLiteral(FAULTY_DIR)); // a plug-in whose subscriber throws
#endif
#ifdef RUNLOG_DIR
        libraryPaths.append(QStringLiteral(RUNLOG_DIR)); // a plug-in that notes the due times run
#endif
        QJsonObject loader{{QStringLiteral("deployed"), path(QStringLiteral("deployed"))},
                           {QStringLiteral("add-library-path"), libraryPaths},
                           {QStringLiteral("load-list"), QJsonArray::fromStringList(plugins)}};
        if (hotDeploy) {
            QDir(folder).mkpath(name + QStringLiteral("/hot-deploy"));
            loader.insert(QStringLiteral("hot-deploy"), path(QStringLiteral("hot-deploy")));
        }
        QJsonObject config{{QStringLiteral("logger"), QJsonObject{{QStringLiteral("info"), 1},
                                                                  {QStringLiteral("warning"), 1},
                                                                  {QStringLiteral("critical"), 1}}},
                           {QStringLiteral("loader"), loader},
                           {QStringLiteral("nats"), nats}};
        if (!zanhost.isEmpty())
            config.insert(QStringLiteral("zanhost"), zanhost);
        QFile file(path(QStringLiteral("host.json")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(config).toJson());
    }
    ~Host()
    {
        stop();
    }

    QString path(const QString& file) const
    {
        return folder + QLatin1Char('/') + name + QLatin1Char('/') + file;
    }

    /// Starts the host and waits until it serves its input.
    bool start()
    {
        process.setWorkingDirectory(path(QString()));
        // The log file has every line the host logs; a sanitizer's report goes to stderr.log.
        process.setStandardErrorFile(path(QStringLiteral("stderr.log")));
        process.start(QStringLiteral(ZANHOST_PATH),
                      {QStringLiteral("--config"), path(QStringLiteral("host.json")), QStringLiteral("--log"),
                       path(QStringLiteral("host.log"))});
        return process.waitForStarted(TestTimeout) &&
               waitFor([&] { return log().contains("zanhost: running"); });
    }

    /// Stops the host with SIGTERM; true when it then exited by itself with status 0.
    bool hasAnswer()
    {
        return process.canReadLine() || (process.waitForReadyRead(0) && process.canReadLine());
    }

    bool stop()
    {
        if (process.state() == QProcess::NotRunning)
            return stopped;
        process.terminate();
        stopped = process.waitForFinished(TestTimeout);
        if (!stopped)
            process.kill();
        process.waitForFinished(5000);
        stopped = stopped && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        return stopped;
    }

    /// Ends the host at once (SIGKILL), as a machine that dies.
    void kill()
    {
        process.kill();
        process.waitForFinished(5000);
        stopped = true;
    }

    QByteArray errors() const
    {
        QFile file(path(QStringLiteral("stderr.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QByteArray log() const
    {
        QFile file(path(QStringLiteral("host.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// Sends the lines at once and returns their answers in order; fewer when answers stop
    /// coming for `timeoutMs`.
    QList<QJsonObject> askAll(const QList<QByteArray>& lines, int timeoutMs = TestTimeout)
    {
        send(lines);
        return answers(lines.size(), timeoutMs);
    }

    void send(const QList<QByteArray>& lines)
    {
        QByteArray out;
        for (const QByteArray& line : lines)
            out += line + '\n';
        process.write(out);
        process.waitForBytesWritten(5000);
    }

    /// Reads `count` answer lines; fewer when answers stop coming for `timeoutMs`.
    QList<QJsonObject> answers(int count, int timeoutMs = TestTimeout)
    {
        QList<QJsonObject> answers;
        QElapsedTimer quiet;
        quiet.start();
        while (answers.size() < count && quiet.elapsed() < timeoutMs) {
            if (!process.canReadLine() && !process.waitForReadyRead(50))
                continue;
            while (process.canReadLine())
                answers.append(QJsonDocument::fromJson(process.readLine()).object());
            quiet.restart();
        }
        return answers;
    }

    QJsonObject ask(const QByteArray& line, int timeoutMs = TestTimeout)
    {
        const QList<QJsonObject> answers = askAll({line}, timeoutMs);
        return answers.isEmpty() ? QJsonObject() : answers.first();
    }

    const QString folder;
    const QString name;

private:
    QProcess process;
    bool stopped = false;
};

/// Stops the hosts, then the server and the client library's threads. Each host must close
/// its connection and exit by itself with status 0 (a sanitizer's report would say otherwise):
/// empty when all did, else what one that did not wrote to its standard error.
inline QByteArray stopCluster(std::initializer_list<QScopedPointer<Host>*> hosts,
                              QScopedPointer<Server>& server)
{
    QByteArray failed;
    for (QScopedPointer<Host>* host : hosts) {
        if (*host && !(*host)->stop() && failed.isEmpty())
            failed = (*host)->name.toUtf8() + " did not exit cleanly: " + (*host)->errors();
    }
    server.reset();
    nats_CloseAndWait(2000);
    return failed;
}

/// The ticks the host's own greeter has counted, or -1 when it does not answer.
inline int ticks(Host& host)
{
    return host.ask("//greeter/hello")
        .value(QStringLiteral("reply"))
        .toObject()
        .value(QStringLiteral("ticks"))
        .toInt(-1);
}

} // namespace natscluster
