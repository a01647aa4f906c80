// SPDX-License-Identifier: MIT
#pragma once

#include <nats/nats.h>

#include <QMutex>
#include <QString>

/*
 * The claims of the activities that run once across the cluster: a key-value bucket of the
 * server's JetStream, one key for each activity name and due time, whose value is the node
 * that made it. The server makes a key once: the first node to create it runs that due time,
 * every other node finds it taken. The bucket's age limit removes old keys, so it holds about
 * "claim-age" of due times. The bucket is bound (made, when no node has made it yet) at the
 * first claim; a bucket made already keeps the settings of the node that made it.
 *
 * Ownership: owns its JetStream context and bucket handle, which hold the connection given at
 * the first claim until they are destroyed with this object.
 * Thread-safety: claim() may be called from any thread at once; `mutex` guards the binding.
 */
class ZanNatsClaims
{
public:
    ZanNatsClaims(const QString& prefix, QString node, qint64 ageMs, int timeoutMs);
    ~ZanNatsClaims();
    Q_DISABLE_COPY(ZanNatsClaims)

    enum Outcome
    {
        Ours,   // this node made the key: it runs the due time
        Theirs, // another node made it; `detail` names that node
        Failed, // the bucket cannot be asked; `detail` says why
    };
    Outcome claim(natsConnection* connection, const QString& name, qint64 due, QString* detail);

    // The key of a name and due time: the name in URL-safe base64 (a key holds only letters,
    // digits and "-_=."), a dot and the due time in ms since the epoch.
    static QByteArray key(const QString& name, qint64 due);

    const QByteArray bucketName;

private:
    kvStore* store(natsConnection* connection, QString* why);
    kvStore* unusable(const QString& reason, QString* why);

    const QByteArray node;
    const qint64 ageMs;
    const int timeoutMs;
    QMutex mutex;
    jsCtx* context = nullptr;
    kvStore* bucket = nullptr;
};
