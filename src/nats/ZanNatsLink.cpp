// SPDX-License-Identifier: MIT
#include "ZanNatsLink.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QVector>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

const QLatin1String nodeToken("node");
const QLatin1String broadcastToken("_broadcast");
// A subscription sent more than it answers drops messages once its queue is full, and the
// library says so each time the queue overflows again, which under a flood is after nearly
// every delivery. Its line is written at most once in this time, with the count.
constexpr qint64 droppedLineInterval = 10000;

// A broadcast delivered from the cluster reaches this bridge's own subscriber too, on the
// same thread: this flag keeps it from being sent back out.
thread_local bool deliveringFromCluster = false;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// {"request": {...}, "url": "..."}, written around the request's own compact form rather than
// through an object that would copy it. A fully encoded URL holds nothing JSON must escape
// (quotes, backslashes and control characters are percent-encoded); the general path stays
// for anything else.
QByteArray requestPayload(const QUrl& url, const QJsonObject* request)
{
    // Sample result: the URL //users/list with the request {"id":7} becomes
    // {"request":{"id":7},"url":"//users/list"}, the key order a QJsonObject would give, so both
    // paths yield the same form.
    const QByteArray text = url.toEncoded(QUrl::FullyEncoded);
    for (const char c : text) {
        // The casts make bytes from 0x80 up compare as 128 to 255 whether or not char is signed on
        // the platform.
        if (c == '"' || c == '\\' || uchar(c) < 0x20 || uchar(c) >= 0x7f)
            return compact(QJsonObject{{QStringLiteral("url"), QString::fromLatin1(text)},
                                       {QStringLiteral("request"), request ? *request : QJsonObject()}});
    }
    // A null request is sent as an empty object, so the receiver finds an object under "request"
    // on either path.
    const QByteArray body = request ? compact(*request) : QByteArrayLiteral("{}");
    return QByteArrayLiteral("{\"request\":") + body + QByteArrayLiteral(",\"url\":\"") + text +
           QByteArrayLiteral("\"}");
}

// A refusal on the wire: its stable code (docs/cluster.md, "Error codes") beside the words,
// which may change.
QByteArray errorAnswer(const char* code, const QString& text)
{
    return compact(QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("code"), QLatin1String(code)},
                               {QStringLiteral("error"), text}});
}

// Why the bus did not handle a request from the cluster, and its code: whether anything is
// bound where the bus looks (the address, then its host alone). Asked after the request, so
// a handled one costs nothing more; what was bound or dropped in between is told as it is now.
QByteArray unhandledAnswer(ZanDbus* dbus, const QUrl& url, const QJsonObject& reply)
{
    const QString address = url.toString(QUrl::RemovePassword);
    QUrl host;
    host.setHost(url.host(QUrl::FullyDecoded));
    const bool bound = ZanDbus::find(dbus, url) || ZanDbus::find(dbus, host);
    return compact(QJsonObject{
        {QStringLiteral("ok"), false},
        {QStringLiteral("reply"), reply},
        {QStringLiteral("code"), bound ? QStringLiteral("not-handled") : QStringLiteral("not-bound")},
        {QStringLiteral("error"),
         bound ? QStringLiteral("the subscriber at %1 did not handle the request").arg(address)
               : QStringLiteral("nothing is bound at %1").arg(address)}});
}

// A server URL as it may be logged: without user, password or token, whether or not it
// has a scheme ("tok@host:4222" is a URL to the client library too).
QString loggedServer(const QString& url)
{
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return url;
    const int scheme = url.indexOf(QLatin1String("://"));
    return (scheme >= 0 && scheme < at ? url.left(scheme + 3) : QString()) + url.mid(at + 1);
}

// The form of a name as host and as subject token: no dot, which would split the subject, and no
// wildcard. Lower case suffices because stringList() lowers an entry before the check and QUrl
// lowers hosts, so answer() can compare the two directly.
bool isName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_-]+$"));
    return pattern.match(name).hasMatch();
}

// Like isName() but with capitals allowed, for the node name and the parts of the prefix, which
// are used as written and never compared with a URL's host.
bool isToken(const QString& token)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return pattern.match(token).hasMatch();
}

// Reads an array of strings; entries that are not strings, or that `check` refuses, are
// reported and left out.
QStringList stringList(const QJsonObject& section, const char* key, QStringList* problems,
                       bool (*check)(const QString&) = nullptr)
{
    // An absent key is an empty list and no problem. Passing `check` also lowers the entries:
    // "Users" and "users" end up as one "users". Without it the case is kept.
    QStringList list;
    const QJsonValue value = section.value(QLatin1String(key));
    if (value.isUndefined())
        return list;
    if (!value.isArray()) {
        problems->append(
            QStringLiteral("\"%1\" must be an array of strings; ignored").arg(QLatin1String(key)));
        return list;
    }
    const QJsonArray array = value.toArray();
    for (const QJsonValue& entry : array) {
        QString text = entry.toString();
        if (check)
            text = text.toLower();
        if (!entry.isString() || (check && !check(text))) {
            problems->append(entry.isString()
                                 ? QStringLiteral("\"%1\": \"%2\" is not a usable name; left out")
                                       .arg(QLatin1String(key), text)
                                 : QStringLiteral("\"%1\": an entry that is not a string is left out")
                                       .arg(QLatin1String(key)));
            continue;
        }
        // A repeated name is dropped silently, so it does not get a second subscription in
        // subscribe().
        if (!list.contains(text))
            list.append(text);
    }
    return list;
}

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Why a request got no reply, in the words the caller reads, and its code.
QString requestFailure(natsStatus status, const QString& subject, int timeout, const char** code)
{
    switch (status) {
    case NATS_NO_RESPONDERS:
        *code = "no-responders";
        return QStringLiteral("no node serves %1 (no responders)").arg(subject);
    case NATS_TIMEOUT:
        *code = "timeout";
        return QStringLiteral("no reply on %1 within %2 ms (timeout)").arg(subject).arg(timeout);
    case NATS_CONNECTION_DISCONNECTED:
        *code = "disconnected";
        return QStringLiteral("the connection was lost while waiting for the reply (disconnected)");
    case NATS_MAX_PAYLOAD:
        *code = "request-too-large";
        return QStringLiteral("the request exceeds the server's maximum payload");
    default:
        *code = "failed";
        return QStringLiteral("the request failed: %1").arg(QString::fromUtf8(natsStatus_GetText(status)));
    }
}

// The reply message's JSON object (empty when it holds none), and the message destroyed.
// Parsed straight from the message's buffer, which the document does not keep.
QJsonObject takeAnswer(natsMsg* message)
{
    const QJsonObject answer =
        QJsonDocument::fromJson(
            QByteArray::fromRawData(natsMsg_GetData(message), natsMsg_GetDataLength(message)))
            .object();
    natsMsg_Destroy(message);
    return answer;
}

// The remote reply goes into the caller's reply object, whose own keys stay unless the remote
// one has them too.
void mergeReply(const QJsonObject& remote, QJsonObject* reply)
{
    if (reply->isEmpty()) {
        *reply = remote;
        return;
    }
    for (auto it = remote.constBegin(); it != remote.constEnd(); ++it)
        reply->insert(it.key(), it.value());
}

// The settings a bridge cannot run without: servers to connect to, a node name and a
// subject prefix the subjects can be built from. Each returns false, with its problem
// said, when the bridge must stay off.
bool readServers(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    const QJsonValue servers = section.value(QLatin1String("servers"));
    bool usable = servers.isArray() && !servers.toArray().isEmpty();
    for (const QJsonValue& server : servers.toArray()) {
        usable = usable && server.isString() && !server.toString().isEmpty();
        settings->servers.append(server.toString());
    }
    if (!usable)
        problems->append(QStringLiteral("\"servers\" is not an array of server URLs: the bridge stays off"));
    return usable;
}

bool readNode(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    const QJsonValue node = section.value(QLatin1String("node"));
    settings->node = node.isUndefined() ? ZanNatsSettings::defaultNode() : node.toString();
    if (isToken(settings->node))
        return true;
    problems->append(
        QStringLiteral("\"node\" must be a name of letters, digits, '-' and '_': the bridge stays off"));
    return false;
}

bool readPrefix(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    const QJsonValue prefix = section.value(QLatin1String("subject-prefix"));
    if (!prefix.isUndefined())
        settings->prefix = prefix.toString();
    const QStringList tokens = settings->prefix.split(QLatin1Char('.'));
    for (const QString& token : tokens) {
        if (!isToken(token)) {
            problems->append(
                QStringLiteral("\"subject-prefix\" must be dot-separated names without wildcards: "
                               "the bridge stays off"));
            return false;
        }
    }
    return true;
}

// What the node offers and takes: a name is either exported or imported, never both, and
// "node" is never imported (it addresses the nodes themselves).
void readNames(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    settings->exports = stringList(section, "export", problems, isName);
    const QStringList imports = stringList(section, "import", problems, isName);
    for (const QString& name : imports) {
        if (settings->exports.contains(name))
            problems->append(QStringLiteral("\"%1\" is exported, so it is not imported").arg(name));
        else if (name == nodeToken)
            problems->append(
                QStringLiteral("\"node\" names the node-addressed requests; it is not imported"));
        else
            settings->imports.append(name);
    }
}

void readBroadcasts(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    settings->broadcasts = stringList(section, "broadcast", problems);
    for (auto it = settings->broadcasts.begin(); it != settings->broadcasts.end();) {
        if (!it->startsWith(QLatin1Char('/'))) {
            problems->append(
                QStringLiteral("\"broadcast\": \"%1\" is not a path starting with '/'; left out").arg(*it));
            it = settings->broadcasts.erase(it);
        } else {
            ++it;
        }
    }
}

// A whole number of milliseconds above 0 under `key`; the default stays, said, for any other.
void readMilliseconds(const QJsonObject& section, const char* key, qint64* value, QStringList* problems)
{
    const QJsonValue given = section.value(QLatin1String(key));
    if (given.isUndefined())
        return;
    const double ms = given.toDouble();
    if (given.isDouble() && ms == double(int(ms)) && ms >= 1)
        *value = qint64(ms);
    else
        problems->append(QStringLiteral("\"%1\" must be a whole number of milliseconds above 0; %2 used")
                             .arg(QLatin1String(key))
                             .arg(*value));
}

void readTimeouts(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    qint64 timeout = settings->timeout;
    readMilliseconds(section, "timeout", &timeout, problems);
    settings->timeout = int(timeout);
    readMilliseconds(section, "claim-age", &settings->claimAge, problems);
}

// Authentication and TLS are handed to the client library as they are: it names a missing
// file when the connection is configured.
void readSecurity(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    settings->user = text(section, "user");
    settings->password = text(section, "password");
    settings->token = text(section, "token");
    settings->credentials = text(section, "credentials");
    const QJsonValue tls = section.value(QLatin1String("tls"));
    if (tls.isObject()) {
        settings->tls = true;
        settings->ca = text(tls.toObject(), "ca");
        settings->cert = text(tls.toObject(), "cert");
        settings->key = text(tls.toObject(), "key");
    } else if (!tls.isUndefined()) {
        problems->append(QStringLiteral("\"tls\" must be an object {\"ca\", \"cert\", \"key\"}; ignored"));
    }
}

} // namespace

QString zanNatsLastError(natsStatus status)
{
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    if (text && *text) {
        // The library puts where it failed in front: "(conn.c:1905): Authorization Violation".
        static const QRegularExpression source(QStringLiteral("^\\([^)]*\\):\\s*"));
        return QString::fromUtf8(text).remove(source);
    }
    return QString::fromUtf8(natsStatus_GetText(status));
}

QString ZanNatsSettings::defaultNode()
{
    // The process id tells apart several hosts on one machine. "Build.Lab" with process 4312
    // becomes "build-lab-4312".
    QString node = QSysInfo::machineHostName().toLower() + QLatin1Char('-') +
                   QString::number(QCoreApplication::applicationPid());
    for (QChar& c : node) {
        // isLetterOrNumber() also accepts letters outside ASCII, hence the second test. The result
        // has to pass isToken() in read(), and a dot left in the machine name would add a token to
        // the node's subject.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
            c = QLatin1Char('-');
    }
    return node;
}

QString ZanNatsSettings::withoutCredentials() const
{
    const bool inEveryUrl = std::all_of(servers.cbegin(), servers.cend(), [](const QString& server) {
        return server.contains(QLatin1Char('@'));
    });
    if ((!user.isEmpty() && !password.isEmpty()) || !token.isEmpty() || !credentials.isEmpty() ||
        (tls && !cert.isEmpty()) || (!servers.isEmpty() && inEveryUrl))
        return QString();
    QStringList parts;
    const auto said = [&](const char* what, const QStringList& names) {
        if (!names.isEmpty())
            parts.append(
                QStringLiteral("%1 [%2]").arg(QLatin1String(what), names.join(QStringLiteral(", "))));
    };
    said("exports", exports);
    said("imports", imports);
    said("shares broadcasts", broadcasts);
    if (parts.isEmpty())
        return QString();
    return QStringLiteral(
               "node %1 %2 without credentials: any client of the server can take the requests "
               "meant for it, answer the ones it sends and call what it exports; give it a user of "
               "its own on the server, with only the permissions it needs (docs/cluster.md, "
               "\"Security\")")
        .arg(node, parts.join(QStringLiteral(", ")));
}

bool ZanNatsSettings::read(const QJsonObject& section, ZanNatsSettings* settings, QStringList* problems)
{
    if (!readServers(section, settings, problems) || !readNode(section, settings, problems) ||
        !readPrefix(section, settings, problems))
        return false;
    readNames(section, settings, problems);
    readBroadcasts(section, settings, problems);
    readTimeouts(section, settings, problems);
    readSecurity(section, settings, problems);
    return true;
}

ZanNatsLink::ZanNatsLink(ZanNatsSettings settings, ZanDbus* dbus, ZanLogger* logger)
    : settings(std::move(settings))
    , dbus(dbus)
    , logger(logger)
    , claims(this->settings.prefix, this->settings.node, this->settings.claimAge, this->settings.timeout)
{}

// The library's callbacks hold a bare pointer to this object, so close() first waits for the last
// of them. Freeing the handles earlier would pull them from under callbacks still running.
ZanNatsLink::~ZanNatsLink()
{
    close();
    // Destroying a subscription removes its interest: only once the connection is closed.
    for (natsSubscription* sub : qAsConst(subscriptions))
        natsSubscription_Destroy(sub);
    if (connection)
        natsConnection_Destroy(connection);
}

bool ZanNatsLink::configure(natsOptions* options)
{
    QVector<QByteArray> servers;
    QVector<const char*> pointers;
    for (const QString& server : settings.servers)
        servers.append(server.toUtf8());
    for (const QByteArray& server : qAsConst(servers))
        pointers.append(server.constData());
    const QByteArray name = QStringLiteral("zanbase %1").arg(settings.node).toUtf8();

    // Replies are sent the moment they are published: a replier waiting for the library's
    // flusher adds most of a millisecond to every round trip. Requests fail at once when the
    // connection drops rather than wait for their timeout, and reconnecting never gives up.
    natsStatus s = natsOptions_SetServers(options, pointers.data(), int(pointers.size()));
    if (s == NATS_OK)
        s = natsOptions_SetName(options, name.constData());
    if (s == NATS_OK)
        s = natsOptions_SetSendAsap(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetFailRequestsOnDisconnect(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(options, 250);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(options, onDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(options, onReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(options, onClosed, this);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(options, onError, this);
    // Replies come to inboxes named after the node, so the server can let each node's user
    // read its own replies and no one else's (docs/cluster.md, "Security").
    if (s == NATS_OK)
        s = natsOptions_SetCustomInboxPrefix(
            options, QStringLiteral("_INBOX.%1").arg(settings.node).toUtf8().constData());
    if (s == NATS_OK)
        s = configureCredentials(options);
    if (s != NATS_OK) {
        // The library's text names the option or file, never a secret's value.
        warn(QStringLiteral("the connection options are unusable: %1; the bridge stays off")
                 .arg(zanNatsLastError(s)));
        return false;
    }
    return true;
}

natsStatus ZanNatsLink::configureCredentials(natsOptions* options)
{
    natsStatus s = NATS_OK;
    if (!settings.user.isEmpty())
        s = natsOptions_SetUserInfo(options, settings.user.toUtf8().constData(),
                                    settings.password.toUtf8().constData());
    if (s == NATS_OK && !settings.token.isEmpty())
        s = natsOptions_SetToken(options, settings.token.toUtf8().constData());
    if (s == NATS_OK && !settings.credentials.isEmpty())
        s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentials.toUtf8().constData(),
                                                    nullptr);
    if (s == NATS_OK && settings.tls) {
        s = natsOptions_SetSecure(options, true);
        if (s == NATS_OK && !settings.ca.isEmpty())
            s = natsOptions_LoadCATrustedCertificates(options, settings.ca.toUtf8().constData());
        if (s == NATS_OK && !settings.cert.isEmpty())
            s = natsOptions_LoadCertificatesChain(options, settings.cert.toUtf8().constData(),
                                                  settings.key.toUtf8().constData());
    }
    return s;
}

bool ZanNatsLink::open()
{
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        warn(QStringLiteral("the client library could not start; the bridge stays off"));
        return false;
    }
    if (!configure(options)) {
        natsOptions_Destroy(options);
        return false;
    }
    QStringList shown;
    for (const QString& server : settings.servers)
        shown.append(loggedServer(server));
    // One attempt first, so that a server refusing the connection (a wrong token, a bad
    // certificate) is told apart from one not there yet, which only the retrying connect
    // below waits for in the background.
    natsStatus s = natsConnection_Connect(&connection, options);
    if (s == NATS_NO_SERVER) {
        s = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, this);
        if (s == NATS_OK)
            s = natsConnection_Connect(&connection, options);
    }
    natsOptions_Destroy(options);
    if (s == NATS_NOT_YET_CONNECTED) {
        setProblem(QStringLiteral("no server reachable yet at %1").arg(shown.join(QStringLiteral(", "))));
        warn(QStringLiteral("node %1: %2; reconnecting in the background").arg(settings.node, problem()));
    } else if (s != NATS_OK) {
        // Forwarded requests fail with this reason until the host is restarted.
        QString reason = zanNatsLastError(s);
        // Under TLS 1.3 a server checks the client's certificate after the client's side of
        // the handshake is done: its refusal reaches the client as a connection closed under
        // its first read or write.
        const bool endedByServer = s == NATS_PROTOCOL_ERROR || s == NATS_IO_ERROR ||
                                   s == NATS_CONNECTION_CLOSED ||
                                   (s == NATS_SSL_ERROR && !reason.contains(QLatin1String("handshake")));
        if (settings.tls && endedByServer)
            reason +=
                QStringLiteral(" (the server ended the TLS session: it refused the client's certificate, "
                               "or wanted one)");
        setProblem(QStringLiteral("cannot connect to %1: %2").arg(shown.join(QStringLiteral(", ")), reason));
        warn(QStringLiteral("node %1: %2; the bridge stays off").arg(settings.node, problem()));
        connection = nullptr;
        return true;
    } else {
        ZanLogger::info(logger, QStringLiteral("zannats: node %1 connected to %2")
                                    .arg(settings.node, connectedServer(connection)));
    }
    return subscribe();
}

bool ZanNatsLink::subscribe()
{
    // A connection still being made in the background subscribes when it is, unconfirmed; a
    // refusal then comes through the error handler.
    const bool confirm = natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
    QStringList served;
    natsStatus s = NATS_OK;
    for (const QString& name : settings.exports) {
        // Every node exporting NAME is in the queue group of NAME: each request reaches one.
        s = subscribeTo((settings.prefix + QLatin1Char('.') + name).toUtf8(), true, onRequest, confirm);
        if (s == NATS_OK)
            served.append(name);
        else if (s != NATS_NOT_PERMITTED)
            break;
    }
    if (s == NATS_OK || s == NATS_NOT_PERMITTED)
        s = subscribeTo(QStringLiteral("%1.%2.%3").arg(settings.prefix, nodeToken, settings.node).toUtf8(),
                        false, onRequest, confirm);
    if ((s == NATS_OK || s == NATS_NOT_PERMITTED) && !settings.broadcasts.isEmpty())
        s = subscribeTo((settings.prefix + QLatin1Char('.') + broadcastToken).toUtf8(), false, onBroadcast,
                        confirm);
    if (s == NATS_CONNECTION_CLOSED) {
        // Refused by the server (a wrong token, say): the closed callback says why, and
        // forwarded requests fail with that reason.
        return true;
    }
    if (s != NATS_OK && s != NATS_NOT_PERMITTED) {
        warn(QStringLiteral("node %1: subscribing failed: %2; the bridge stays off")
                 .arg(settings.node, zanNatsLastError(s)));
        return false;
    }
    ZanLogger::info(logger,
                    QStringLiteral("zannats: node %1 exports [%2], imports [%3], shares broadcasts [%4]")
                        .arg(settings.node, served.join(QStringLiteral(", ")),
                             settings.imports.join(QStringLiteral(", ")),
                             settings.broadcasts.join(QStringLiteral(", "))));
    return true;
}

// One subscription, in the queue group named like its subject when `queued`. With `confirm`
// it waits until the server has taken it in, and gives NATS_NOT_PERMITTED when the server
// refused it: the server's reason is said and the subscription dropped.
natsStatus ZanNatsLink::subscribeTo(const QByteArray& subject, bool queued, natsMsgHandler handler,
                                    bool confirm)
{
    natsSubscription* sub = nullptr;
    natsStatus s = queued ? natsConnection_QueueSubscribe(&sub, connection, subject.constData(),
                                                          subject.constData(), handler, this)
                          : natsConnection_Subscribe(&sub, connection, subject.constData(), handler, this);
    if (s != NATS_OK || !confirm) {
        if (s == NATS_OK)
            subscriptions.append(sub);
        return s;
    }
    // The server takes a subscription in when it reads it, in its own time: until then a
    // request finds nobody. So the node says it serves only once the server has answered a
    // ping sent after it. A newer copy of the bridge that takes over by hot deploy is thus
    // subscribed before the older one drains; without this wait the requests between the two
    // were refused for want of responders whenever the server was slow to read the new
    // connection. A refusal comes before that answer, naming the subject.
    s = natsConnection_FlushTimeout(connection, settings.timeout);
    const char* text = nullptr;
    const QByteArray quoted = '"' + subject + '"';
    if (s == NATS_OK && natsConnection_GetLastError(connection, &text) == NATS_NOT_PERMITTED && text &&
        QByteArray(text).contains(quoted)) {
        sayRefusal(QString::fromUtf8(text));
        natsSubscription_Destroy(sub);
        return NATS_NOT_PERMITTED;
    }
    if (s == NATS_CONNECTION_CLOSED) {
        natsSubscription_Destroy(sub);
        return s;
    }
    if (s != NATS_OK)
        warn(QStringLiteral("node %1: the server did not confirm the subscription to %2 within %3 ms: %4")
                 .arg(settings.node, QString::fromUtf8(subject))
                 .arg(settings.timeout)
                 .arg(zanNatsLastError(s)));
    subscriptions.append(sub);
    return NATS_OK;
}

// A refusal of the server, said once however many times the client reports it in a row (its
// error handler reads the connection's last error, which a later refusal may have replaced).
void ZanNatsLink::sayRefusal(const QString& text)
{
    {
        QMutexLocker locker(&problemMutex);
        if (text == lastRefusal)
            return;
        lastRefusal = text;
    }
    warn(QStringLiteral("node %1: the server refused: %2").arg(settings.node, text));
}

void ZanNatsLink::close()
{
    if (closing.exchange(true) || !connection)
        return;
    // The library counts the dropped messages of an open subscription only: what its lines
    // have not said yet is said now.
    for (natsSubscription* sub : qAsConst(subscriptions))
        reportDropped(sub, true);
    // Draining answers the requests already received, then closes; a connection that is
    // not connected cannot drain and is simply closed. Either way the closed callback is the
    // library's last call with this object.
    if (natsConnection_DrainTimeout(connection, 2000) != NATS_OK)
        natsConnection_Close(connection);
    if (!closedSignal.tryAcquire(1, 10000))
        warn(QStringLiteral("node %1: the connection did not report its close").arg(settings.node));
}

// Why a request cannot be sent now, with its code; empty when it can.
QString ZanNatsLink::unsendable(const char** code)
{
    *code = "closed";
    if (closing)
        return QStringLiteral("the bridge is closed");
    *code = "not-connected";
    if (!connection || natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED)
        return QStringLiteral("not connected to the cluster (%1)").arg(problem());
    return QString();
}

bool ZanNatsLink::forward(const QString& subject, const QUrl& url, const QJsonObject* request,
                          QJsonObject* reply, const QUrl& asked)
{
    const char* code = nullptr;
    const auto fail = [&](const QString& reason) {
        warn(QStringLiteral("%1: %2").arg((asked.isEmpty() ? url : asked).toString(QUrl::RemovePassword),
                                          reason));
        if (reply) {
            reply->insert(QStringLiteral("error"), reason);
            reply->insert(QStringLiteral("code"), QLatin1String(code));
        }
        return false;
    };
    const QString notNow = unsendable(&code);
    if (!notNow.isEmpty())
        return fail(notNow);

    const QByteArray payload = requestPayload(url, request);
    const int64_t maximum = natsConnection_GetMaxPayload(connection);
    code = "request-too-large";
    if (maximum > 0 && payload.size() > maximum)
        return fail(QStringLiteral("the request of %1 bytes exceeds the server's maximum payload of %2 bytes")
                        .arg(payload.size())
                        .arg(maximum));

    natsMsg* message = nullptr;
    const QByteArray subjectText = subject.toUtf8();
    const natsStatus s = natsConnection_Request(&message, connection, subjectText.constData(),
                                                payload.constData(), payload.size(), settings.timeout);
    if (s != NATS_OK)
        return fail(requestFailure(s, subject, settings.timeout, &code));
    const QJsonObject answer = takeAnswer(message);
    const QJsonValue ok = answer.value(QLatin1String("ok"));
    code = "not-a-bridge-reply";
    if (!ok.isBool())
        return fail(QStringLiteral("the reply on %1 is not a bridge reply").arg(subject));
    const QJsonValue error = answer.value(QLatin1String("error"));
    const QJsonValue remote = answer.value(QLatin1String("reply"));
    // An error without a reply: the other node refused the message itself.
    const QByteArray remoteCode = answer.value(QLatin1String("code")).toString().toLatin1();
    code = remoteCode.isEmpty() ? "refused" : remoteCode.constData();
    if (error.isString() && !remote.isObject())
        return fail(error.toString());
    if (reply)
        mergeReply(remote.toObject(), reply);
    // The other bus did not handle it: why goes into the reply unless its subscriber said why.
    if (reply && !ok.toBool() && error.isString() && !reply->contains(QLatin1String("error"))) {
        reply->insert(QStringLiteral("error"), error);
        reply->insert(QStringLiteral("code"), QLatin1String(code));
    }
    return ok.toBool();
}

// Publishes a local broadcast without waiting for anyone. Paths not listed under "broadcast"
// return silently, since most of what passes here may be of no concern to the cluster; a listed
// one that cannot be sent is logged.
void ZanNatsLink::share(const QUrl& url, const QJsonObject* request)
{
    if (deliveringFromCluster || !connection || closing ||
        !settings.broadcasts.contains(url.path(QUrl::FullyDecoded)))
        return;
    // "node" lets deliverBroadcast() recognise the sender's own copy, which the server also sends
    // back to it.
    const QByteArray payload =
        compact(QJsonObject{{QStringLiteral("url"), url.toString(QUrl::FullyEncoded)},
                            {QStringLiteral("request"), request ? *request : QJsonObject()},
                            {QStringLiteral("node"), settings.node}});
    const QByteArray subject = (settings.prefix + QLatin1Char('.') + broadcastToken).toUtf8();
    // While reconnecting, the library would keep a published message and send it later. Testing
    // the state first drops the broadcast with a warning instead of delivering it late.
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) {
        warn(QStringLiteral("broadcast %1 not shared: not connected to the cluster (%2)")
                 .arg(url.toString(), problem()));
        return;
    }
    const natsStatus s =
        natsConnection_Publish(connection, subject.constData(), payload.constData(), payload.size());
    if (s != NATS_OK)
        warn(QStringLiteral("broadcast %1 not shared: %2")
                 .arg(url.toString(), QString::fromUtf8(natsStatus_GetText(s))));
}

// "problem" is given just while disconnected. The recorded text is not cleared on reconnecting, so
// it must not be read as a current fault when "connected" is true.
QJsonObject ZanNatsLink::status()
{
    const bool connected = connection && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
    QJsonObject status{{QStringLiteral("node"), settings.node}, {QStringLiteral("connected"), connected}};
    if (connected)
        status.insert(QStringLiteral("server"), connectedServer(connection));
    else
        status.insert(QStringLiteral("problem"), problem());
    return status;
}

// Checks a request from the wire and answers it on the local bus. The subject says which
// name it was sent to: PREFIX.NAME (the URL must name NAME) or PREFIX.node.NODE (any
// exported name). Nothing that fails a check reaches the bus.
QByteArray ZanNatsLink::answer(const QString& subject, const QByteArray& data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return errorAnswer("bad-message", QStringLiteral("the message is not a JSON object"));
    const QJsonObject message = document.object();
    const QJsonValue urlValue = message.value(QLatin1String("url"));
    if (!urlValue.isString())
        return errorAnswer("bad-url", QStringLiteral("\"url\" is missing or not a string"));
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    const QString host = url.host(QUrl::FullyDecoded);
    if (!url.isValid() || host.isEmpty())
        return errorAnswer(
            "bad-url", QStringLiteral("\"url\" is not a bus URL with a host: %1").arg(urlValue.toString()));
    const QString named = subject.mid(settings.prefix.size() + 1);
    if (!named.startsWith(nodeToken + QLatin1Char('.')) && host != named)
        return errorAnswer(
            "wrong-subject",
            QStringLiteral("\"url\" names \"%1\", but the request was sent to \"%2\"").arg(host, named));
    if (!settings.exports.contains(host))
        return errorAnswer("not-exported",
                           QStringLiteral("\"%1\" is not exported by node %2").arg(host, settings.node));
    const QJsonValue requestValue = message.value(QLatin1String("request"));
    if (!requestValue.isUndefined() && !requestValue.isObject() && !requestValue.isNull())
        return errorAnswer("bad-request", QStringLiteral("\"request\" must be a JSON object"));

    QJsonObject request = requestValue.toObject();
    QJsonObject reply;
    bool ok = false;
    // This runs on the client library's thread, which an exception must never cross.
    try {
        ok = ZanDbus::invoke(dbus, url, &request, &reply);
    } catch (const std::exception& error) {
        return errorAnswer(
            "threw",
            QStringLiteral("the request to %1 threw: %2").arg(host, QString::fromUtf8(error.what())));
    } catch (...) {
        return errorAnswer("threw", QStringLiteral("the request to %1 threw").arg(host));
    }
    if (!ok)
        return unhandledAnswer(dbus, url, reply);
    // The keys in the order a JSON object of them would be written in.
    return QByteArrayLiteral("{\"ok\":true,\"reply\":") + compact(reply) + '}';
}

void ZanNatsLink::onRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    const char* replyTo = natsMsg_GetReply(msg);
    const QString subject = QString::fromUtf8(natsMsg_GetSubject(msg));
    if (!replyTo || !*replyTo) {
        self->warn(QStringLiteral("a message on %1 without a reply subject was dropped").arg(subject));
        natsMsg_Destroy(msg);
        return;
    }
    QByteArray out =
        self->answer(subject, QByteArray::fromRawData(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    const int64_t maximum = natsConnection_GetMaxPayload(nc);
    if (maximum > 0 && out.size() > maximum)
        out = errorAnswer(
            "reply-too-large",
            QStringLiteral("the reply of %1 bytes exceeds the server's maximum payload of %2 bytes")
                .arg(out.size())
                .arg(maximum));
    const natsStatus s = natsConnection_Publish(nc, replyTo, out.constData(), out.size());
    if (s != NATS_OK)
        self->warn(QStringLiteral("the reply to a request on %1 was not sent: %2")
                       .arg(subject, QString::fromUtf8(natsStatus_GetText(s))));
    natsMsg_Destroy(msg);
}

void ZanNatsLink::onBroadcast(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    self->deliverBroadcast(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
}

void ZanNatsLink::deliverBroadcast(const QByteArray& data)
{
    // Data that is no JSON object becomes an empty one. Its node is then empty, which no valid
    // node name equals, and its empty URL is invalid, so it ends in the warning below.
    const QJsonObject message = QJsonDocument::fromJson(data).object();
    if (message.value(QLatin1String("node")).toString() == settings.node)
        return; // this node's own broadcast, already delivered here
    const QUrl url(message.value(QLatin1String("url")).toString(), QUrl::StrictMode);
    // A shared broadcast has a path and no host. A URL with a host would address a named object,
    // which must go through answer() and its check of the exports. The path is compared with this
    // node's own list, whatever the sender shares.
    if (!url.isValid() || !url.host().isEmpty() ||
        !settings.broadcasts.contains(url.path(QUrl::FullyDecoded))) {
        warn(QStringLiteral("a broadcast from the cluster that is not a shared path was dropped"));
        return;
    }
    QJsonObject request = message.value(QLatin1String("request")).toObject();
    QJsonObject reply;
    // The flag must be set just around the call: share() tests it on this thread. The catch below
    // makes sure that it is reset, and also keeps the exception from crossing into the library; a
    // flag left set would stop later sharing from this thread.
    deliveringFromCluster = true;
    try {
        ZanDbus::invoke(dbus, url, &request, &reply);
    } catch (...) {
        warn(QStringLiteral("a subscriber threw while the broadcast %1 from the cluster was delivered")
                 .arg(url.toString()));
    }
    deliveringFromCluster = false;
}

// Called when the background connect started in open() first succeeds. An immediate success is
// logged by open() itself.
void ZanNatsLink::onConnected(natsConnection* nc, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    ZanLogger::info(
        self->logger,
        QStringLiteral("zannats: node %1 connected to %2").arg(self->settings.node, connectedServer(nc)));
}

// Runs on a library thread. The problem recorded here is the reason forward() and share() give
// until the connection is back.
void ZanNatsLink::onDisconnected(natsConnection* nc, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    if (self->closing)
        return;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    self->setProblem(text && *text ? QStringLiteral("disconnected: %1").arg(QString::fromUtf8(text))
                                   : QStringLiteral("disconnected"));
    self->warn(QStringLiteral("node %1 %2; reconnecting in the background")
                   .arg(self->settings.node, self->problem()));
}

void ZanNatsLink::onReconnected(natsConnection* nc, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    ZanLogger::info(
        self->logger,
        QStringLiteral("zannats: node %1 reconnected to %2").arg(self->settings.node, connectedServer(nc)));
}

void ZanNatsLink::onClosed(natsConnection* nc, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    if (self->closing) {
        ZanLogger::info(self->logger,
                        QStringLiteral("zannats: node %1 closed its connection").arg(self->settings.node));
    } else {
        // Closed by the library, not by us: the server refused the connection for good.
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        self->setProblem(QStringLiteral("closed: %1")
                             .arg(text && *text ? QString::fromUtf8(text) : QStringLiteral("refused")));
        self->warn(
            QStringLiteral("node %1: the connection was %2; the bridge stays off until the host restarts")
                .arg(self->settings.node, self->problem()));
    }
    // This must stay the last use of the object: close() may be waiting for it in the destructor,
    // and once released it goes on to free everything.
    self->closedSignal.release();
}

void ZanNatsLink::onError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure)
{
    auto* self = static_cast<ZanNatsLink*>(closure);
    if (status == NATS_SLOW_CONSUMER && sub) {
        self->reportDropped(sub, false);
        return;
    }
    const char* said = nullptr;
    if (status == NATS_NOT_PERMITTED && natsConnection_GetLastError(nc, &said) == status && said && *said) {
        // The server's refusal names what it refused ("Permissions Violation for Subscription
        // to ..."); the connection stays up.
        self->sayRefusal(QString::fromUtf8(said));
        return;
    }
    self->setProblem(QString::fromUtf8(natsStatus_GetText(status)));
    self->warn(QStringLiteral("node %1: %2").arg(self->settings.node, self->problem()));
}

// The first drop of a subscription is said at once; later ones once the interval since its last
// line has passed (at the library's next report) and, with `last`, whatever is left unsaid.
void ZanNatsLink::reportDropped(natsSubscription* sub, bool last)
{
    int64_t total = 0;
    if (natsSubscription_GetDropped(sub, &total) != NATS_OK)
        return;
    int64_t fresh = 0;
    {
        QMutexLocker locker(&droppedMutex);
        Dropped& said = dropped[sub];
        if (total <= said.reported ||
            (!last && said.written.isValid() && !said.written.hasExpired(droppedLineInterval)))
            return;
        fresh = total - said.reported;
        said.reported = total;
        said.written.start();
    }
    warn(QStringLiteral(
             "node %1: slow consumer: %2 message(s) on %3 dropped (%4 in all); said at most once in %5 s")
             .arg(settings.node)
             .arg(fresh)
             .arg(QString::fromUtf8(natsSubscription_GetSubject(sub)))
             .arg(total)
             .arg(droppedLineInterval / 1000));
}

QString ZanNatsLink::connectedServer(natsConnection* nc)
{
    char buffer[512] = {};
    // Empty when there is no connection or the URL does not fit the buffer. The URL passes through
    // loggedServer() because it may carry the credentials from the configuration.
    if (!nc || natsConnection_GetConnectedUrl(nc, buffer, sizeof buffer) != NATS_OK)
        return QString();
    return loggedServer(QString::fromUtf8(buffer));
}

// The text is written on library threads and read by callers of forward() and status(), hence the
// mutex. problem() returns a copy, so nobody holds the lock while formatting or logging.
void ZanNatsLink::setProblem(const QString& text)
{
    QMutexLocker locker(&problemMutex);
    lastProblem = text;
}

QString ZanNatsLink::problem()
{
    QMutexLocker locker(&problemMutex);
    return lastProblem;
}

void ZanNatsLink::warn(const QString& text)
{
    ZanLogger::warning(logger, QStringLiteral("zannats: ") + text);
}
