// SPDX-License-Identifier: MIT
#include "ControlSocket.h"

#include <zanbase/ZanDefaultLoader.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMutex>
#include <QQueue>
#include <QThread>
#include <QWaitCondition>

#include <cstdio>
#include <sys/stat.h>

namespace {

QByteArray errorLine(const QString& message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact) +
           '\n';
}

} // namespace

// What a connection's socket (on the control socket's thread) and its worker share. `mutex`
// guards the other members except `unanswered`, which only the control socket's thread uses.
struct ControlSocket::Client
{
    QMutex mutex;
    QWaitCondition wake;
    QQueue<QByteArray> lines;
    // Null once the socket is gone: its answers are dropped from then on. While it is not
    // null, the control socket that owns it is there too.
    QLocalSocket* socket = nullptr;
    ControlSocket* owner = nullptr;
    // No more lines come: the worker ends once the queue is empty.
    bool done = false;
    // Lines read and not yet answered.
    int unanswered = 0;
};

// One answer, posted by a worker to the control socket's thread. An event belongs wholly to
// the event queue once posted, so nothing of it is shared with the worker afterwards.
struct ControlSocket::Answer : QEvent
{
    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    Answer(QSharedPointer<Client> client, QByteArray out)
        : QEvent(type())
        , client(std::move(client))
        , out(std::move(out))
    {}
    const QSharedPointer<Client> client;
    const QByteArray out;
};

// Answers the lines of one connection, one after another, and hands each answer to the
// socket's thread. It holds the connection's shared part, so it may outlive the socket and
// the control socket.
class ControlSocket::Worker : public QThread
{
public:
    Worker(QSharedPointer<Client> client, LineHandler handler)
        : client(std::move(client))
        , handler(std::move(handler))
    {
        setObjectName(QStringLiteral("zanhost control connection"));
    }

protected:
    void run() override
    {
        for (;;) {
            QByteArray line;
            {
                QMutexLocker locker(&client->mutex);
                while (client->lines.isEmpty() && !client->done)
                    client->wake.wait(&client->mutex);
                if (client->lines.isEmpty())
                    return;
                line = client->lines.dequeue();
            }
            QByteArray out;
            handler(line, &out);
            // Posted while the socket, and so its control socket, is known alive; an answer
            // that arrives after its socket went is dropped there.
            QMutexLocker locker(&client->mutex);
            if (client->socket)
                QCoreApplication::postEvent(client->owner, new Answer(client, std::move(out)));
        }
    }

private:
    const QSharedPointer<Client> client;
    const LineHandler handler;
};

ControlSocket::ControlSocket(LineHandler handler, QObject* parent)
    : QObject(parent)
    , handler(std::move(handler))
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &ControlSocket::accept);
}

ControlSocket::~ControlSocket()
{
    stop(5000);
}

bool ControlSocket::stop(int graceMs)
{
    if (stopped)
        return stoppedCleanly;
    stopped = true;
    const QString path = server.fullServerName();
    server.close();
    if (!path.isEmpty())
        QLocalServer::removeServer(path);
    // The lines not yet begun are dropped; deleting a socket drops its answers.
    for (const QSharedPointer<Client>& client : qAsConst(clients)) {
        QMutexLocker locker(&client->mutex);
        client->lines.clear();
        client->done = true;
        client->wake.wakeAll();
    }
    const QList<QLocalSocket*> sockets = clients.keys();
    qDeleteAll(sockets);
    QStringList abandoned;
    stoppedCleanly = workers.waitAllOrAbandon(ulong(qMax(graceMs, 0)), &abandoned);
    if (!stoppedCleanly)
        qWarning("zanhost: stop gave up after %d ms on %d control connection(s) whose request still runs",
                 graceMs, int(abandoned.size()));
    return stoppedCleanly;
}

bool ControlSocket::listen(const QString& path, QString* error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray native = QFile::encodeName(absolute);
    // Whoever may write to the socket's folder could put a socket of their own in its place,
    // and hear the requests meant for this host.
    const QString untrusted = ZanDefaultLoader::untrusted(QFileInfo(absolute).absolutePath());
    if (!untrusted.isEmpty()) {
        *error = QStringLiteral("refused to listen on %1: %2").arg(absolute, untrusted);
        return false;
    }
    struct stat status;
    if (::lstat(native.constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a socket").arg(absolute);
            return false;
        }
        QLocalSocket probe;
        probe.connectToServer(absolute);
        if (probe.waitForConnected(1000)) {
            *error = QStringLiteral("another process listens on %1").arg(absolute);
            return false;
        }
        // Only a refused connection says that nobody listens: a socket file left behind by a
        // host that ended without removing it. Any other failure (no permission to connect
        // to another user's socket, no answer in time) may hide a live socket, which is not
        // this host's to remove.
        if (probe.error() == QLocalSocket::ConnectionRefusedError) {
            QLocalServer::removeServer(absolute);
        } else if (probe.error() != QLocalSocket::ServerNotFoundError) {
            *error =
                QStringLiteral("cannot tell whether another process listens on %1 (%2); it is left in place")
                    .arg(absolute, probe.errorString());
            return false;
        }
    }
    if (!server.listen(absolute)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(absolute, server.errorString());
        return false;
    }
    // The server made it for the owner only; say so explicitly, whatever the umask was.
    if (::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0) {
        *error = QStringLiteral("cannot restrict %1 to its owner").arg(absolute);
        server.close();
        QLocalServer::removeServer(absolute);
        return false;
    }
    return true;
}

void ControlSocket::accept()
{
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (clients.size() >= maxConnections) {
            refuse(socket, QStringLiteral("too many control connections (at most %1)").arg(maxConnections));
            continue;
        }
        const QSharedPointer<Client> client(new Client);
        client->socket = socket;
        client->owner = this;
        auto* const worker = new Worker(client, handler);
        if (!workers.poolAndStart(worker, QThread::InheritPriority)) {
            delete worker;
            refuse(socket, QStringLiteral("cannot start a worker for the connection"));
            continue;
        }
        clients.insert(socket, client);
        // The worker answers what it was given, then ends; the answers go nowhere.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            const QSharedPointer<Client> gone = clients.take(socket);
            QMutexLocker locker(&gone->mutex);
            gone->socket = nullptr;
            gone->done = true;
            gone->wake.wakeAll();
        });
        socket->setReadBufferSize(maxLineLength + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A client may have written before the connection was handed over.
        read(socket);
    }
}

void ControlSocket::read(QLocalSocket* socket)
{
    Client* const client = clients.value(socket).data();
    if (!client)
        return;
    // A client that sends many lines at once has a bounded number of them in the host; the
    // rest stays in the socket (and the client's writes block) until answers go out.
    while (client->unanswered < linesPerTurn && socket->state() == QLocalSocket::ConnectedState &&
           socket->canReadLine()) {
        QByteArray line = socket->readLine(maxLineLength + 2);
        if (!line.endsWith('\n'))
            break; // longer than the limit: refused below
        line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        ++client->unanswered;
        QMutexLocker locker(&client->mutex);
        client->lines.enqueue(line);
        client->wake.wakeOne();
    }
    if (socket->state() == QLocalSocket::ConnectedState && socket->bytesAvailable() > maxLineLength)
        refuse(socket, QStringLiteral("request line longer than %1 bytes").arg(maxLineLength));
}

void ControlSocket::customEvent(QEvent* event)
{
    if (event->type() != Answer::type())
        return;
    const auto* const answer = static_cast<Answer*>(event);
    // Only this thread changes `socket`: reading it here needs no lock.
    if (QLocalSocket* const socket = answer->client->socket)
        answered(socket, answer->client.data(), answer->out);
}

void ControlSocket::answered(QLocalSocket* socket, Client* client, const QByteArray& out)
{
    --client->unanswered;
    socket->write(out + '\n');
    if (socket->bytesToWrite() > maxUnread) {
        // The client does not read its replies: it is not allowed to fill the host's memory.
        qWarning("zanhost: a control connection was dropped: more than %lld bytes of its replies unread",
                 maxUnread);
        socket->abort();
        return;
    }
    read(socket);
}

void ControlSocket::refuse(QLocalSocket* socket, const QString& message)
{
    socket->write(errorLine(message));
    // Sends what is queued, then closes; the rest of the client's input is not read.
    socket->disconnectFromServer();
}

int ControlSocket::request(const QString& path, const QByteArray& line)
{
    QLocalSocket socket;
    socket.connectToServer(QFileInfo(path).absoluteFilePath());
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "zanhost: no host at %s: %s\n", qPrintable(path),
                     qPrintable(socket.errorString()));
        return 2;
    }
    socket.write(line + '\n');
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(60000)) {
            if (socket.canReadLine())
                break;
            std::fprintf(stderr, "zanhost: the host at %s did not answer: %s\n", qPrintable(path),
                         qPrintable(socket.errorString()));
            return 2;
        }
    }
    const QByteArray reply = socket.readLine();
    std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
    std::fflush(stdout);
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    return answer.value(QStringLiteral("ok")).toBool() ? 0 : 1;
}
