// SPDX-License-Identifier: MIT
#pragma once

#include "ZanNatsClaims.h"

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanLogger.h>

#include <nats/nats.h>

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <atomic>

/*
 * The "nats" section of the configuration, read and checked. read() reports every problem
 * as one text in `problems`: a problem that makes the bridge unusable (no "servers", a bad
 * "node" or "subject-prefix") also makes it return false; an unusable entry of a list is
 * left out and reported.
 */
struct ZanNatsSettings
{
    QStringList servers;
    QString node;
    QString prefix = QStringLiteral("zan");
    QStringList exports;
    QStringList imports;
    QStringList broadcasts;
    int timeout = 5000;
    // How long the claims of the activities that run once across the cluster are kept.
    qint64 claimAge = 3600000;
    QString user, password, token, credentials;
    QString ca, cert, key;
    bool tls = false;

    static bool read(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems);
    /// The node name used when none is configured: the host name and the process id, with
    /// every character a subject cannot hold replaced by '-'.
    static QString defaultNode();
    /// The warning for a node that exports, imports or shares broadcasts without credentials
    /// (a user and password, a token, a creds file, a client certificate, or a user part in
    /// every server URL): the server cannot then keep any other client from taking its place.
    /// Empty when it gives credentials or takes no part.
    QString withoutCredentials() const;
};

/*
 * One connection to the cluster and what travels over it: requests forwarded from the local
 * bus (forward), requests from the cluster answered on the local bus, and shared broadcasts
 * both ways. The wire format is described in docs/cluster.md ("The wire format").
 *
 * The client library delivers messages and connection events on its own threads and calls
 * the static callbacks with this object as closure; close() returns only once the last of
 * them is done, so the object may be destroyed after it. A request from the cluster is
 * answered on the thread that delivered it; the reply is sent at once (send-asap), not left
 * for the library's flusher.
 *
 * Ownership: held through QSharedPointer by the bridge and by its bus subscribers, so a
 * forwarded request in flight keeps it alive; it owns its connection and subscriptions and
 * destroys the connection in its destructor. The bus and logger are not owned.
 *
 * Thread-safety: forward(), share() and status() may be called from any thread at once; no
 * bus lock is held while they wait for the network. open() and close() are called once each,
 * by the bridge.
 */
class ZanNatsLink
{
public:
    ZanNatsLink(ZanNatsSettings settings, ZanDbus* dbus, ZanLogger* logger);
    ~ZanNatsLink();

    /// Connects (in the background when no server answers yet) and subscribes; false when
    /// the options themselves are unusable (a missing certificate file, ...). A server that
    /// refuses the connection leaves the link without one: forward() then fails with why.
    bool open();
    /// Lets the requests already received be answered, then closes the connection and waits
    /// for the library's last callback. Safe to call twice.
    void close();

    /// Sends `url` with `request` on `subject` and waits for the reply: its "reply" object is
    /// merged into `reply`. False, with {"error": reason} in `reply`, when the reply says so
    /// or no reply came (not connected, no responders, timeout, payload too large). A failure
    /// is logged under `asked`, the URL the local caller used, when it is given.
    bool forward(const QString& subject, const QUrl& url, const QJsonObject* request, QJsonObject* reply,
                 const QUrl& asked = QUrl());
    /// Shares a local broadcast of a configured path with the other nodes; one delivered
    /// from the cluster on this thread is not sent on again.
    void share(const QUrl& url, const QJsonObject* request);
    /// Claims a due time of an activity that runs once across the cluster, for this node:
    /// the request and reply of //zannats/claim (docs/cluster.md, "Activities that run once").
    bool claim(const QJsonObject* request, QJsonObject* reply);
    QJsonObject status();

    const ZanNatsSettings settings;

private:
    static void onRequest(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void onBroadcast(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void onConnected(natsConnection* nc, void* closure);
    static void onDisconnected(natsConnection* nc, void* closure);
    static void onReconnected(natsConnection* nc, void* closure);
    static void onClosed(natsConnection* nc, void* closure);
    static void onError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

    QByteArray answer(const QString& subject, const QByteArray& data);
    void deliverBroadcast(const QByteArray& data);
    bool subscribe();
    natsStatus subscribeTo(const QByteArray& subject, bool queued, natsMsgHandler handler, bool confirm);
    void sayRefusal(const QString& text);
    QString unsendable(const char** code);
    bool configure(natsOptions* options);
    natsStatus configureCredentials(natsOptions* options);
    static QString connectedServer(natsConnection* nc);
    void setProblem(const QString& text);
    QString problem();
    void warn(const QString& text);
    void reportDropped(natsSubscription* sub, bool last);

    ZanDbus* const dbus;
    ZanLogger* const logger;
    natsConnection* connection = nullptr;
    QVector<natsSubscription*> subscriptions;
    // Guards the reason requests fail with while not connected, and the server's refusal
    // said last.
    QMutex problemMutex;
    QString lastProblem;
    QString lastRefusal;
    // What a slow consumer's lines have said so far, per subscription: the dropped messages
    // counted in them, and when the last one was written.
    struct Dropped
    {
        int64_t reported = 0;
        QElapsedTimer written;
    };
    QMutex droppedMutex;
    QHash<natsSubscription*, Dropped> dropped;
    QSemaphore closedSignal;
    std::atomic<bool> closing{false};
    ZanNatsClaims claims;
};

/// The client library's last error on this thread without where it was raised, or the text
/// of `status` when it has none.
QString zanNatsLastError(natsStatus status);
