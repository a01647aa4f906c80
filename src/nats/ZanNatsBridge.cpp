// SPDX-License-Identifier: MIT
#include "ZanNatsBridge.h"

#include "ZanNatsLink.h"

#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include <dlfcn.h>

namespace {

/*
 * A bus subscriber that forwards requests to the cluster: at //NAME for the imported names
 * (the subject PREFIX.NAME), or at //node for node-addressed requests //node/NODE/HOST/PATH
 * (the subject PREFIX.node.NODE, arriving there as //HOST/PATH). The one at //node also sees
 * every local broadcast and shares those of the configured paths.
 *
 * Ownership: owned by the bridge through QSharedPointer and held weakly by the bus; it
 * shares the link. Thread-safety: invoked() may run on many threads at once; it keeps no
 * state of its own.
 */
class Forwarder : public ZanDbusSubscriber
{
public:
    Forwarder(QSharedPointer<ZanNatsLink> link, bool nodeAddressed)
        : link(std::move(link))
        , nodeAddressed(nodeAddressed)
    {}

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        const QString host = url.host(QUrl::FullyDecoded);
        if (host.isEmpty()) {
            // A broadcast: relayed, never handled here.
            if (nodeAddressed)
                link->share(url, request);
            return false;
        }
        const QString& prefix = link->settings.prefix;
        if (!nodeAddressed)
            return link->forward(prefix + QLatin1Char('.') + host, url, request, reply);

        // //node/NODE/HOST/PATH: the node, then the URL it is asked for.
        const QString path = url.path(QUrl::FullyDecoded);
        const int nodeEnd = path.indexOf(QLatin1Char('/'), 1);
        const int hostEnd = nodeEnd < 0 ? -1 : path.indexOf(QLatin1Char('/'), nodeEnd + 1);
        const QString node = path.mid(1, nodeEnd - 1);
        const QString target = path.mid(nodeEnd + 1, hostEnd < 0 ? -1 : hostEnd - nodeEnd - 1);
        QUrl remote;
        remote.setHost(target);
        remote.setPath(hostEnd < 0 ? QString() : path.mid(hostEnd), QUrl::DecodedMode);
        remote.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
        if (nodeEnd < 0 || node.isEmpty() || node.contains(QLatin1Char('.')) || target.isEmpty() ||
            !remote.isValid()) {
            if (reply) {
                reply->insert(QStringLiteral("error"),
                              QStringLiteral("a node-addressed URL has the form //node/NODE/HOST/PATH"));
                reply->insert(QStringLiteral("code"), QStringLiteral("bad-node-url"));
            }
            return false;
        }
        return link->forward(QStringLiteral("%1.node.%2").arg(prefix, node), remote, request, reply, url);
    }

private:
    const QSharedPointer<ZanNatsLink> link;
    const bool nodeAddressed;
};

// //zannats/claim, asked by the activities that run once across the cluster (the library's
// ZanClusterActivity) before each due time. Ownership and thread-safety as the forwarders'.
class ClaimDesk : public ZanDbusSubscriber
{
public:
    explicit ClaimDesk(QSharedPointer<ZanNatsLink> link)
        : link(std::move(link))
    {}

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        // A broadcast reaches every subscriber: it claims nothing.
        if (url.host().isEmpty())
            return false;
        if (url.path() == QLatin1String("/claim"))
            return link->claim(request, reply);
        if (reply)
            reply->insert(QStringLiteral("error"), QStringLiteral("//zannats answers /claim only"));
        return false;
    }

private:
    const QSharedPointer<ZanNatsLink> link;
};

// The delegate this plug-in binds in the emitter is its own code, and after a newer version
// takes over the emitter keeps the older version's delegate object (with the new bridge in
// it): the file must stay mapped after its library set unloads it.
void keepCodeLoaded()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&keepCodeLoaded), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

ZanNatsBridge::ZanNatsBridge()
{
    keepCodeLoaded();
}

ZanNatsBridge::~ZanNatsBridge()
{
    // The forwarders may still be in a call on another thread: they keep the link alive,
    // but it is closed now, so they fail at once.
    if (link)
        link->close();
}

QJsonObject ZanNatsBridge::status0()
{
    if (!link)
        return QJsonObject{{QStringLiteral("connected"), false}};
    return link->status();
}

void ZanNatsBridge::start(const QJsonObject& section)
{
    ZanNatsSettings settings;
    QStringList problems;
    const bool usable = ZanNatsSettings::read(section, &settings, &problems);
    for (const QString& problem : qAsConst(problems))
        ZanLogger::warning(logger, QStringLiteral("zannats: \"nats\": ") + problem);
    if (!usable)
        return;
    const QString exposed = settings.withoutCredentials();
    if (!exposed.isEmpty())
        ZanLogger::warning(logger, QStringLiteral("zannats: ") + exposed);

    QSharedPointer<ZanNatsLink> opened(new ZanNatsLink(settings, dbus, logger));
    if (!opened->open())
        return;
    link = opened;
    importer.reset(new Forwarder(link, false));
    nodeForwarder.reset(new Forwarder(link, true));
    for (const QString& name : qAsConst(link->settings.imports))
        ZanDbus::bind(dbus, QUrl(QLatin1String("//") + name), importer.toWeakRef());
    ZanDbus::bind(dbus, QUrl(QStringLiteral("//node")), nodeForwarder.toWeakRef());
    claimDesk.reset(new ClaimDesk(link));
    ZanDbus::bind(dbus, QUrl(QStringLiteral("//zannats")), claimDesk.toWeakRef());
}

ZanLogger* ZanNatsBridge::getSetZanLogger(ZanLogger* value)
{
    if (value)
        logger = value;
    return logger;
}

ZanDbus* ZanNatsBridge::getSetZanDbus(ZanDbus* value)
{
    if (value)
        dbus = value;
    return dbus;
}

ZanConfig* ZanNatsBridge::getSetZanConfig(ZanConfig* config)
{
    if (!config || configured)
        return config;
    configured = true;
    const QJsonValue section = ZanConfig::toJson(config).value(QLatin1String("nats"));
    if (!section.isObject()) {
        ZanLogger::info(logger, QStringLiteral("zannats: no \"nats\" section: the bridge stays off"));
        return config;
    }
    start(section.toObject());
    return config;
}

ZanEmitter* ZanNatsBridge::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanNatsServiceDelegate>(this, emitter);
}
