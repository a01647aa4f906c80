// SPDX-License-Identifier: MIT
#include "GreeterPlugin.h"

#include "GreeterServiceDelegate.h"

#include <QJsonObject>
#include <QUrl>

#ifndef GREETER_VERSION
// Applies only when the build sets no version. The number picks the greeting text at compile time
// and is reported in replies and log lines.
#define GREETER_VERSION 1
#endif

GreeterPlugin::GreeterPlugin() = default;

GreeterPlugin::~GreeterPlugin()
{
    ZanLogger::info(logger, QStringLiteral("greeter %1 retired").arg(GREETER_VERSION));
}

QString GreeterPlugin::greeting0(const QString& name)
{
#if GREETER_VERSION == 1
    return QStringLiteral("Hello, %1!").arg(name);
#else
    return QStringLiteral("Greetings, %1, from a newer greeter!").arg(name);
#endif
}

bool GreeterPlugin::invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    const QString path = url.path(QUrl::FullyDecoded);
    // Reads neither request nor reply, so a tick succeeds even when both are null.
    if (path == QLatin1String("/tick")) {
        // Relaxed order is enough: the counter publishes no other data, and the atomic add loses
        // no tick when calls overlap.
        ticks.fetchAndAddRelaxed(1);
        return true;
    }
    if (path == QLatin1String("/hello")) {
        if (!reply)
            return false;
        QString name = QStringLiteral("world");
        // A missing or non-string name, such as {"name": 5}, keeps "world"; an empty string is
        // accepted and gives "Hello, !" in version 1.
        if (request && request->value(QStringLiteral("name")).isString())
            name = request->value(QStringLiteral("name")).toString();
        reply->insert(QStringLiteral("greeting"), greeting0(name));
        reply->insert(QStringLiteral("version"), GREETER_VERSION);
        reply->insert(QStringLiteral("ticks"), ticks.loadRelaxed());
        return true;
    }
    return false;
}

QJsonObject GreeterPlugin::handOver()
{
    return {{QStringLiteral("ticks"), ticks.loadRelaxed()}};
}

void GreeterPlugin::takeOver(const QJsonObject& state)
{
    ticks.storeRelaxed(state.value(QStringLiteral("ticks")).toInt());
}

ZanLogger* GreeterPlugin::getSetZanLogger(ZanLogger* value)
{
    // The property reads and writes through this one method: null means read, so writing null
    // leaves the earlier pointer in place.
    if (value)
        logger = value;
    return logger;
}

ZanDbus* GreeterPlugin::getSetZanDbus(ZanDbus* value)
{
    if (value)
        dbus = value;
    return dbus;
}

ZanEmitter* GreeterPlugin::getSetZanEmitter(ZanEmitter* emitter)
{
    // Uses the bus and logger set by the other two properties, so those must be written first. A
    // failed bind returns before anything is subscribed.
    if (!selfBinding.bind<GreeterServiceDelegate>(this, emitter))
        return nullptr;
    // The bus must share the delegate's ownership, so it gets a weak pointer from that owner.
    const QSharedPointer<ZanDbusSubscriber> subscriber =
        qSharedPointerDynamicCast<ZanDbusSubscriber>(selfBinding.sharedOwner());
    ZanDbus::bind(dbus, QUrl(QStringLiteral("//greeter")), subscriber.toWeakRef());
    ZanLogger::info(logger, QStringLiteral("greeter %1 ready").arg(GREETER_VERSION));
    return emitter;
}
