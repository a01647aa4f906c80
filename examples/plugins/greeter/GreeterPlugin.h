// SPDX-License-Identifier: MIT
#pragma once

#include "GreeterService.h"

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanHandOver.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanObject.h>
#include <zanbase/ZanSelfBinding.h>

#include <QAtomicInt>

/*
 * The root object of the greeter plug-in. Injection gives it the logger and the bus; when
 * the emitter is written it binds a GreeterServiceDelegate for itself (so a newer version
 * takes over from an older one) and subscribes at //greeter on the bus, where it answers
 * "/hello" with a greeting and "/tick" by counting. A newer version goes on counting from the
 * older one's ticks (ZanHandOver).
 *
 * Ownership: the delegate it binds owns it; the bus holds it weakly. Thread-safety: the bus
 * may call invoked() on any thread; the tick count is atomic.
 */
class GreeterPlugin : public ZanObject, public GreeterService, public ZanDbusSubscriber, public ZanHandOver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.examples.Greeter")
    Q_INTERFACES(GreeterService ZanHandOver)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    GreeterPlugin();
    ~GreeterPlugin() override;

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;
    QJsonObject handOver() override;
    void takeOver(const QJsonObject& state) override;

protected:
    QString greeting0(const QString& name) override;

    ZanLogger* getSetZanLogger(ZanLogger* value = nullptr);
    ZanDbus* getSetZanDbus(ZanDbus* value = nullptr);
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    ZanLogger* logger = nullptr;
    ZanDbus* dbus = nullptr;
    ZanSelfBinding selfBinding;
    QAtomicInt ticks;
};
