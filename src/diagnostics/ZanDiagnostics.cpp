// SPDX-License-Identifier: MIT
#include <zanbase/ZanDiagnostics.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanStatus.h>

#include "../core/zancaught_p.h"
#include "zanmetrics_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <initializer_list>

namespace {

using Bound = QList<QSharedPointer<ZanDelegate>>;

QString typeName(int id)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QString::fromLatin1(QMetaType(id).name());
#else
    return QString::fromLatin1(QMetaType::typeName(id));
#endif
}

// The meta-type id of the interface pointer a delegate is bound for ("ZanLoader*", ...).
int interfaceOf(const ZanDelegate& delegate)
{
    const QVariant value = delegate;
    return value.userType();
}

// The current object of the delegate bound for `interfaceName`, null when there is none.
QSharedPointer<QObject> serviceOf(const Bound& bound, const char* interfaceName)
{
    for (const auto& delegate : bound) {
        if (delegate && typeName(interfaceOf(*delegate)) == QLatin1String(interfaceName))
            return delegate->target<QObject>();
    }
    return {};
}

// What `service` shows of itself. It may be a plug-in's code: what it throws is caught and
// answered as the status's "error", with false.
bool askStatus(ZanStatus& service, QJsonObject* status)
{
    QString failure;
    if (zanCaught([&] { *status = service.status(); }, failure))
        return true;
    *status = QJsonObject{{QStringLiteral("error"), QStringLiteral("its status %1").arg(failure)}};
    return false;
}

// Copies the members `keys` of the status of the service bound for `interfaceName` into
// `reply`; a member it does not hold, or every member when no such service shows a status,
// becomes an empty list. True when a status was read.
bool copyMembers(const Bound& bound, const char* interfaceName, std::initializer_list<const char*> keys,
                 QJsonObject* reply)
{
    const QSharedPointer<QObject> service = serviceOf(bound, interfaceName);
    auto* shown = qobject_cast<ZanStatus*>(service.data());
    QJsonObject status;
    const bool read = shown && askStatus(*shown, &status);
    for (const char* key : keys)
        reply->insert(QLatin1String(key), status.value(QLatin1String(key)).isUndefined()
                                              ? QJsonValue(QJsonArray())
                                              : status.value(QLatin1String(key)));
    if (!read && status.contains(QStringLiteral("error")))
        reply->insert(QStringLiteral("error"), status.value(QStringLiteral("error")));
    return read;
}

// One bound interface: its current object's class and status.
QJsonObject serviceEntry(const ZanDelegate& delegate, int order)
{
    const QSharedPointer<QObject> target = delegate.target<QObject>();
    QJsonValue status = QJsonValue::Null;
    if (auto* shown = qobject_cast<ZanStatus*>(target.data())) {
        QJsonObject read;
        askStatus(*shown, &read);
        status = read;
    } else if (target) {
        status = QStringLiteral("no status");
    }
    return QJsonObject{
        {QStringLiteral("interface"), typeName(interfaceOf(delegate))},
        {QStringLiteral("class"),
         target ? QJsonValue(QString::fromLatin1(target->metaObject()->className())) : QJsonValue::Null},
        {QStringLiteral("order"), order},
        {QStringLiteral("status"), status}};
}

QJsonArray services(const Bound& bound)
{
    QJsonArray list;
    int order = 0;
    for (const auto& delegate : bound) {
        if (delegate)
            list.append(serviceEntry(*delegate, order));
        ++order;
    }
    return list;
}

bool setLogger(const Bound& bound, const QJsonObject& request, QJsonObject* reply)
{
    const QSharedPointer<QObject> logger = serviceOf(bound, "ZanLogger*");
    auto* shown = qobject_cast<ZanStatus*>(logger.data());
    if (!shown)
        return false;
    bool changed = false;
    QString failure;
    if (!zanCaught([&] { changed = shown->changeStatus(request, reply); }, failure))
        *reply = QJsonObject{{QStringLiteral("error"), QStringLiteral("its change %1").arg(failure)}};
    return changed;
}

// The cluster bridge's status ("node", "connected"), empty when it shows none; `running` tells
// whether a bridge is bound at all. The bridge binds its own interface, named here as the
// plug-in declares it.
QJsonObject clusterStatus(const Bound& bound, bool* running)
{
    const QSharedPointer<QObject> bridge = serviceOf(bound, "ZanNatsService*");
    *running = !bridge.isNull();
    QJsonObject status;
    auto* shown = qobject_cast<ZanStatus*>(bridge.data());
    if (shown && askStatus(*shown, &status))
        return status;
    return {};
}

QString metricsText(const Bound& bound, double uptimeSeconds)
{
    ZanMetricsInput input;
    copyMembers(bound, "ZanDbus*", {"addresses"}, &input.bus);
    copyMembers(bound, "ZanLoader*", {"plugins", "loading"}, &input.loader);
    copyMembers(bound, "ZanThreadPoolSet*", {"thread-pools"}, &input.pools);
    copyMembers(bound, "ZanJobPoolSet*", {"job-pools"}, &input.pools);
    copyMembers(bound, "ZanScheduler*", {"activities"}, &input.scheduler);
    bool running = false;
    input.cluster = clusterStatus(bound, &running);
    input.uptimeSeconds = uptimeSeconds;
    return zanMetricsText(input);
}

// A hot-deploy folder the configuration names that is not there: the loader has nothing to
// watch until it is made. Relative folders are the loader's: under the application's folder.
QString hotDeployProblem(const QJsonObject& configuration)
{
    const QString folder = configuration.value(QStringLiteral("loader"))
                               .toObject()
                               .value(QStringLiteral("hot-deploy"))
                               .toString();
    if (folder.isEmpty())
        return {};
    const QString path = QDir::isRelativePath(folder)
                             ? QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(folder)
                             : folder;
    if (QDir(path).exists())
        return {};
    return QStringLiteral("hot deploy is not watching: the folder %1 does not exist").arg(path);
}

// A cluster the configuration names ("nats" with servers) that the bridge does not serve, by
// the bridge's status (see clusterStatus()).
QString clusterProblem(const QJsonObject& configuration, const QJsonObject& status, bool running)
{
    const QJsonObject section = configuration.value(QStringLiteral("nats")).toObject();
    if (section.value(QStringLiteral("servers")).toArray().isEmpty())
        return {};
    if (!running)
        return QStringLiteral("the cluster is configured but its bridge is not running");
    if (!status.isEmpty() && !status.value(QStringLiteral("connected")).toBool())
        return QStringLiteral("the cluster bridge is not connected");
    return {};
}

// Why the process is not ready yet; empty when it is.
QStringList readinessProblems(const Bound& bound, const QJsonObject& configuration,
                              const QJsonObject& cluster, bool clusterRunning)
{
    QStringList problems;
    // Without a loader, or one that shows no status, nothing is known to be loading.
    QJsonObject loader;
    copyMembers(bound, "ZanLoader*", {"loading"}, &loader);
    if (loader.value(QStringLiteral("loading")).isString())
        problems.append(QStringLiteral("the load list is not done: loading %1")
                            .arg(loader.value(QStringLiteral("loading")).toString()));
    for (const QString& problem :
         {clusterProblem(configuration, cluster, clusterRunning), hotDeployProblem(configuration)}) {
        if (!problem.isEmpty())
            problems.append(problem);
    }
    return problems;
}

// The pages read from the services bound in the emitter.
bool page(const QString& path, const Bound& bound, const QJsonObject& request, QJsonObject* reply)
{
    if (path == QLatin1String("/services")) {
        reply->insert(QStringLiteral("services"), services(bound));
        return true;
    }
    // Without their service these pages list nothing; the others answer false.
    if (path == QLatin1String("/plugins")) {
        copyMembers(bound, "ZanLoader*", {"plugins", "refused"}, reply);
        return true;
    }
    if (path == QLatin1String("/pools")) {
        copyMembers(bound, "ZanThreadPoolSet*", {"thread-pools"}, reply);
        copyMembers(bound, "ZanJobPoolSet*", {"job-pools"}, reply);
        return true;
    }
    if (path == QLatin1String("/scheduler")) {
        copyMembers(bound, "ZanScheduler*", {"activities"}, reply);
        return true;
    }
    if (path == QLatin1String("/bus"))
        return copyMembers(bound, "ZanDbus*", {"addresses"}, reply);
    if (path == QLatin1String("/loggers"))
        return copyMembers(bound, "ZanLogger*", {"levels", "loggers"}, reply);
    if (path == QLatin1String("/loggers/set"))
        return setLogger(bound, request, reply);
    return false;
}

// Cuts every list in `object`, at any depth, as ZanDiagnostics::putList() does.
void cutLists(QJsonObject* object)
{
    const QStringList keys = object->keys();
    for (const QString& key : keys) {
        const QJsonValue value = object->value(key);
        if (value.isObject()) {
            QJsonObject inner = value.toObject();
            cutLists(&inner);
            object->insert(key, inner);
        } else if (value.isArray()) {
            QJsonArray list = value.toArray();
            for (int i = 0; i < list.size() && i < ZanDiagnostics::MaxEntries; ++i) {
                if (!list.at(i).isObject())
                    continue;
                QJsonObject inner = list.at(i).toObject();
                cutLists(&inner);
                list.replace(i, inner);
            }
            ZanDiagnostics::putList(object, key, list);
        }
    }
}

} // namespace

ZanDiagnostics::ZanDiagnostics(const QSharedPointer<QObject>& emitter, const QString& node)
    : emitter(emitter)
    , node(node)
{
    clock.start();
}

ZanDiagnostics::~ZanDiagnostics() = default;

QSharedPointer<ZanDiagnostics> ZanDiagnostics::create(const QSharedPointer<QObject>& emitter,
                                                      const QString& node)
{
    auto* wiring = qobject_cast<ZanEmitter*>(emitter.data());
    if (!wiring)
        return {};
    QSharedPointer<ZanDiagnostics> made(new ZanDiagnostics(emitter, node));
    ZanEmitter::inject(wiring, made.data());
    // Shares the owner's count: the bus holds it only weakly.
    const QSharedPointer<ZanDbusSubscriber> subscriber = made;
    ZanDbus::bind(made->dbus, QUrl(QStringLiteral("//zanbase")), subscriber.toWeakRef());
    return made;
}

// Stores `list` under `key`, shortened to its first MaxEntries elements when longer. The full
// length is then noted under "cut" by the same key, so a reader can tell that entries were left
// out and how many.
void ZanDiagnostics::putList(QJsonObject* object, const QString& key, const QJsonArray& list)
{
    if (list.size() <= MaxEntries) {
        object->insert(key, list);
        return;
    }
    QJsonArray kept;
    for (int i = 0; i < MaxEntries; ++i)
        kept.append(list.at(i));
    object->insert(key, kept);
    // Several lists of one object may be cut, so an existing "cut" is extended. value() returns a
    // copy, which is why it is inserted again below.
    QJsonObject cut = object->value(QStringLiteral("cut")).toObject();
    cut.insert(key, list.size());
    object->insert(QStringLiteral("cut"), cut);
}

void ZanDiagnostics::health(const Bound& bound, bool reachable, QJsonObject* reply) const
{
    reply->insert(QStringLiteral("ok"), true);
    reply->insert(QStringLiteral("uptime-ms"), double(clock.elapsed()));
    // The bridge is asked once: its node names the process, its connection is a reason.
    bool running = false;
    const QJsonObject cluster = clusterStatus(bound, &running);
    const QString bridgeNode = cluster.value(QStringLiteral("node")).toString();
    reply->insert(QStringLiteral("node"), bridgeNode.isEmpty() ? node : bridgeNode);
    const QStringList problems = reachable
                                     ? readinessProblems(bound, ZanConfig::toJson(config), cluster, running)
                                     : QStringList(QStringLiteral("the services are not reachable"));
    reply->insert(QStringLiteral("ready"), problems.isEmpty());
    if (!problems.isEmpty())
        reply->insert(QStringLiteral("reasons"), QJsonArray::fromStringList(problems));
}

bool ZanDiagnostics::invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    if (!reply)
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    const QSharedPointer<QObject> wiring = emitter.toStrongRef();
    auto* root = qobject_cast<ZanStatus*>(wiring.data());
    if (path == QLatin1String("/health")) {
        health(root ? root->delegates() : Bound(), root, reply);
        return true;
    }
    if (!root)
        return false;
    if (path == QLatin1String("/metrics")) {
        reply->insert(QStringLiteral("content-type"),
                      QStringLiteral("text/plain; version=0.0.4; charset=utf-8"));
        reply->insert(QStringLiteral("text"), metricsText(root->delegates(), double(clock.elapsed()) / 1000));
        return true;
    }
    QJsonObject answer;
    bool answered = false;
    if (path == QLatin1String("/injections")) {
        QJsonObject status;
        answered = askStatus(*root, &status);
        answer.insert(QStringLiteral("injections"), status.value(QStringLiteral("injections")).toArray());
    } else {
        // One copy of the bindings serves the whole answer; the emitter is not locked meanwhile.
        answered = page(path, root->delegates(), request ? *request : QJsonObject(), &answer);
    }
    cutLists(&answer);
    for (auto it = answer.constBegin(); it != answer.constEnd(); ++it)
        reply->insert(it.key(), it.value());
    return answered;
}
