// SPDX-License-Identifier: MIT
#include "ControlSocket.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>

#include <cstdio>
#include <sys/stat.h>

namespace {

QByteArray errorLine(const QString& message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact) +
           '\n';
}

} // namespace

ControlSocket::ControlSocket(LineHandler handler, QObject* parent)
    : QObject(parent)
    , handler(std::move(handler))
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &ControlSocket::accept);
}

ControlSocket::~ControlSocket()
{
    const QString path = server.fullServerName();
    // The connections go first, while the count they update on destruction still exists.
    const QList<QLocalSocket*> sockets = server.findChildren<QLocalSocket*>();
    qDeleteAll(sockets);
    server.close();
    if (!path.isEmpty())
        QLocalServer::removeServer(path);
}

bool ControlSocket::listen(const QString& path, QString* error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray native = QFile::encodeName(absolute);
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
        // Nobody answers: a socket file left behind by a host that ended without removing it.
        QLocalServer::removeServer(absolute);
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
        if (connections >= maxConnections) {
            refuse(socket, QStringLiteral("too many control connections (at most %1)").arg(maxConnections));
            continue;
        }
        ++connections;
        connect(socket, &QObject::destroyed, this, [this] { --connections; });
        socket->setReadBufferSize(maxLineLength + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A client may have written before the connection was handed over.
        read(socket);
    }
}

void ControlSocket::read(QLocalSocket* socket)
{
    // A client that sends many lines at once gets a share of the host, then waits its turn.
    int served = 0;
    while (socket->state() == QLocalSocket::ConnectedState && socket->canReadLine()) {
        if (++served > linesPerTurn) {
            QMetaObject::invokeMethod(
                this,
                [this, socket = QPointer<QLocalSocket>(socket)] {
                    if (socket)
                        read(socket);
                },
                Qt::QueuedConnection);
            return;
        }
        QByteArray line = socket->readLine(maxLineLength + 2);
        if (!line.endsWith('\n'))
            break; // longer than the limit: refused below
        line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        QByteArray out;
        handler(line, &out);
        socket->write(out + '\n');
        if (socket->bytesToWrite() > maxUnread) {
            // The client does not read its replies: it is not allowed to fill the host's memory.
            socket->abort();
            return;
        }
    }
    if (socket->state() == QLocalSocket::ConnectedState && socket->bytesAvailable() > maxLineLength)
        refuse(socket, QStringLiteral("request line longer than %1 bytes").arg(maxLineLength));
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
