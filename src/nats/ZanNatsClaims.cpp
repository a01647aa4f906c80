// SPDX-License-Identifier: MIT
#include "ZanNatsClaims.h"

#include "ZanNatsLink.h"

#include <QJsonObject>

ZanNatsClaims::ZanNatsClaims(const QString& prefix, QString node, qint64 ageMs, int timeoutMs)
    : bucketName(QString(prefix).replace(QLatin1Char('.'), QLatin1Char('_')).toUtf8() + "_once")
    , node(node.toUtf8())
    , ageMs(ageMs)
    , timeoutMs(timeoutMs)
{}

ZanNatsClaims::~ZanNatsClaims()
{
    if (bucket)
        kvStore_Destroy(bucket);
    if (context)
        jsCtx_Destroy(context);
}

QByteArray ZanNatsClaims::key(const QString& name, qint64 due)
{
    return name.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + '.' +
           QByteArray::number(due);
}

kvStore* ZanNatsClaims::unusable(const QString& reason, QString* why)
{
    bucket = nullptr;
    *why = QStringLiteral("the bucket %1 of the server's JetStream is not usable: %2")
               .arg(QString::fromUtf8(bucketName), reason);
    return nullptr;
}

kvStore* ZanNatsClaims::store(natsConnection* connection, QString* why)
{
    QMutexLocker locker(&mutex);
    if (bucket)
        return bucket;
    natsStatus s = NATS_OK;
    if (!context) {
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = timeoutMs;
        s = natsConnection_JetStream(&context, connection, &options);
    }
    if (s == NATS_OK)
        s = js_KeyValue(&bucket, context, bucketName.constData());
    if (s == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucketName.constData();
        config.Description = "zanbase: the due times of the activities that run once across the cluster";
        config.History = 1;
        config.TTL = ageMs * 1000000; // in nanoseconds
        s = js_CreateKeyValue(&bucket, context, &config);
        // Another node may have made it meanwhile; if not, the reason is that of the making.
        if (s != NATS_OK) {
            const QString made = zanNatsLastError(s);
            s = js_KeyValue(&bucket, context, bucketName.constData());
            if (s != NATS_OK)
                return unusable(made, why);
        }
    }
    if (s == NATS_OK)
        return bucket;
    return unusable(zanNatsLastError(s), why);
}

ZanNatsClaims::Outcome ZanNatsClaims::claim(natsConnection* connection, const QString& name, qint64 due,
                                            QString* detail)
{
    kvStore* const store = this->store(connection, detail);
    if (!store)
        return Failed;
    const QByteArray claimed = key(name, due);
    const natsStatus s = kvStore_Create(nullptr, store, claimed.constData(), node.constData(), node.size());
    if (s == NATS_OK)
        return Ours;
    // Refused: either the key was there (another node's claim) or the bucket could not be
    // asked. The server's refusal of a key that exists names the sequence it expected; the look
    // at the key names the node (and may fail on its own, when the connection goes meanwhile).
    const QString failure = zanNatsLastError(s);
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, store, claimed.constData()) == NATS_OK) {
        *detail = QString::fromUtf8(kvEntry_ValueString(entry));
        kvEntry_Destroy(entry);
        return Theirs;
    }
    if (failure.contains(QLatin1String("wrong last sequence"))) {
        *detail = QStringLiteral("another node");
        return Theirs;
    }
    *detail =
        QStringLiteral("the bucket %1 could not be asked: %2").arg(QString::fromUtf8(bucketName), failure);
    return Failed;
}

// {"name": NAME, "due": MS} from //zannats/claim: true when this node runs that due time;
// false with {"claimed": false, "by": NODE} when another does, or with {"error": ...} when the
// cluster cannot be asked (the activity is then alone). Not logged: the activity says it once.
bool ZanNatsLink::claim(const QJsonObject* request, QJsonObject* reply)
{
    QJsonObject ignored;
    QJsonObject& out = reply ? *reply : ignored;
    const QJsonObject asked = request ? *request : QJsonObject();
    const QJsonValue name = asked.value(QLatin1String("name"));
    const QJsonValue due = asked.value(QLatin1String("due"));
    if (!name.isString() || name.toString().isEmpty() || !due.isDouble() || due.toDouble() < 0 ||
        due.toDouble() != double(qint64(due.toDouble()))) {
        out.insert(
            QStringLiteral("error"),
            QStringLiteral("a claim is {\"name\": NAME, \"due\": MS}, a due time in ms since the epoch"));
        return false;
    }
    const char* code = nullptr;
    const QString notNow = unsendable(&code);
    if (!notNow.isEmpty()) {
        out.insert(QStringLiteral("error"), notNow);
        out.insert(QStringLiteral("code"), QLatin1String(code));
        return false;
    }
    QString detail;
    switch (claims.claim(connection, name.toString(), qint64(due.toDouble()), &detail)) {
    case ZanNatsClaims::Ours:
        out.insert(QStringLiteral("claimed"), true);
        return true;
    case ZanNatsClaims::Theirs:
        out.insert(QStringLiteral("claimed"), false);
        out.insert(QStringLiteral("by"), detail);
        return false;
    case ZanNatsClaims::Failed:
        break;
    }
    out.insert(QStringLiteral("error"), detail);
    return false;
}
