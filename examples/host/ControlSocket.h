// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanThreadPool.h>

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <functional>

class QLocalSocket;

/*
 * The host's control socket: a local socket at a path, for the owner only (0600), whose
 * connections speak the line protocol of standard input. Each request line "URL [JSON]" is
 * answered by the host's own line handler, one JSON line per request, in order.
 *
 * Each connection has a worker thread of its own that answers its lines one after another,
 * so a request that waits (for the network, say) stalls neither the event loop nor the
 * other connections, and the answers of one connection keep the order of its lines.
 *
 * Nothing a client does holds up the host or the other clients: each connection is read as
 * its data arrives, into a buffer of at most maxLineLength + 1 bytes; a line longer than
 * maxLineLength closes that connection with an error line; a connection whose unread
 * replies pile up beyond maxUnread bytes is dropped. At most linesPerTurn lines of a
 * connection are read and not yet answered; the rest waits in the socket until answers come
 * back. At most maxConnections are served at once; a client beyond them gets an error line
 * and is closed. The lines a connection had sent before it closed are still answered, and
 * the answers dropped.
 *
 * Ownership: owns its server, connections and workers (a worker the stop gave up on goes
 * on alone and deletes itself when it ends). The line handler is copied into each worker;
 * what it refers to must outlive stop(). Thread-safety: lives on the thread that made it,
 * which runs an event loop; the line handler runs on the workers, several at once.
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
    /// Stops (see stop(), with 5 s to spare) and removes the socket file.
    ~ControlSocket() override;

    /// Stops listening, closes every connection, drops the lines not yet begun and waits up
    /// to `graceMs` for the requests that run; those still running then are given up (and
    /// their answers dropped), with one warning. False when one was given up. Safe to call
    /// twice; returns the same again.
    bool stop(int graceMs);

    /// Listens at `path` (a relative path is taken from the current directory). Refuses,
    /// with the reason in `error`, when something other than a socket is there, or a live
    /// socket another process answers on, or a socket it may not connect to (another user's);
    /// a stale socket file (its connection refused) is replaced.
    bool listen(const QString& path, QString* error);

    /// The client side: sends `line` to the host listening at `path` and writes the one
    /// reply line to standard output. 0 when the bus answered true, 1 when it answered false
    /// (or refused the line), 2 when no host answers there.
    static int request(const QString& path, const QByteArray& line);

private:
    struct Client;
    class Worker;
    struct Answer;

    void customEvent(QEvent* event) override;

    void accept();
    void read(QLocalSocket* socket);
    void answered(QLocalSocket* socket, Client* client, const QByteArray& out);
    static void refuse(QLocalSocket* socket, const QString& message);

    LineHandler handler;
    QLocalServer server;
    ZanThreadPool workers;
    QHash<QLocalSocket*, QSharedPointer<Client>> clients;
    bool stopped = false;
    bool stoppedCleanly = true;
};
