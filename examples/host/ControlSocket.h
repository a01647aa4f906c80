// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;

/*
 * The host's control socket: a local socket at a path, for the owner only (0600), whose
 * connections speak the line protocol of standard input. Each request line "URL [JSON]" is
 * answered by the host's own line handler, one JSON line per request, in order.
 *
 * Nothing a client does holds up the host or the other clients: each connection is read as
 * its data arrives, into a buffer of at most maxLineLength + 1 bytes; a line longer than
 * maxLineLength closes that connection with an error line; a connection whose unread
 * replies pile up beyond maxUnread bytes is dropped. A connection is served at most
 * linesPerTurn lines at a time, then the others get their turn. At most maxConnections are served at once;
 * a client beyond them gets an error line and is closed.
 *
 * Ownership: owns its server and connections; the line handler is called, not owned, and
 * must outlive the control socket. Thread-safety: lives on the thread that made it, which
 * runs an event loop; the line handler runs there.
 */
class ControlSocket : public QObject
{
    Q_OBJECT

public:
    using LineHandler = std::function<bool(const QByteArray& line, QByteArray* out)>;

    static constexpr int maxLineLength = 1 << 20;
    static constexpr qint64 maxUnread = 16 << 20;
    static constexpr int maxConnections = 128;
    static constexpr int linesPerTurn = 64;

    explicit ControlSocket(LineHandler handler, QObject* parent = nullptr);
    /// Stops listening and removes the socket file.
    ~ControlSocket() override;

    /// Listens at `path` (a relative path is taken from the current directory). Refuses,
    /// with the reason in `error`, when something other than a socket is there, or a live
    /// socket another process answers on; a stale socket file is replaced.
    bool listen(const QString& path, QString* error);

    /// The client side: sends `line` to the host listening at `path` and writes the one
    /// reply line to standard output. 0 when the bus answered true, 1 when it answered false
    /// (or refused the line), 2 when no host answers there.
    static int request(const QString& path, const QByteArray& line);

private:
    void accept();
    void read(QLocalSocket* socket);
    static void refuse(QLocalSocket* socket, const QString& message);

    LineHandler handler;
    QLocalServer server;
    int connections = 0;
};
