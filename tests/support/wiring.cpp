// SPDX-License-Identifier: MIT
#include "support/wiring.h"

#include <QCoreApplication>

// Builds test set-ups from JSON: a logger with a private configuration, or an emitter that makes
// services by type name and then injects a client.
QJsonObject debugLogger(int zanbaseBits)
{
    return QJsonObject{{QStringLiteral("debug"), 1},
                       {QStringLiteral("log"), QJsonObject{{QStringLiteral("zanbase"), zanbaseBits}}}};
}

ConfiguredLogger::ConfiguredLogger(const QJsonValue& section)
    : config(section.isUndefined() ? QJsonObject() : QJsonObject{{QStringLiteral("logger"), section}})
{
    logger.setProperty("config", QVariant::fromValue<ZanConfig*>(&config));
}

Wiring::Wiring()
    : emitter(new ZanDefaultEmitter)
{
    emitter->install(emitter);
}

Wiring::Wiring(const QJsonObject& configuration, std::initializer_list<const char*> services)
    : Wiring()
{
    allMade =
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
    // make() stands before &&, so the remaining services are still made after one has failed,
    // while allMade stays false.
    for (const char* typeName : services)
        allMade = make(typeName) && allMade;
    inject();
}

Wiring::~Wiring()
{
    shutdown();
}

QObject* Wiring::makeConfig(const QJsonObject& configuration)
{
    return ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
}

QObject* Wiring::make(const char* typeName)
{
    return ZanEmitter::zanemit(emitter.data(), typeName);
}

QObject* Wiring::inject(QObject* object)
{
    return ZanEmitter::inject(emitter.data(), object ? object : &client);
}

void Wiring::shutdown()
{
    if (!emitter)
        return;
    // Shutdown comes before the reset because it needs the emitter; the null pointer left behind
    // makes a second call return early.
    emitter->shutdown();
    emitter.reset();
    // Deferred deletions are sent explicitly, so they happen even if no event loop runs again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
