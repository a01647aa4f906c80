// SPDX-License-Identifier: MIT
// The README's Quick start as a whole program: it wires the default services, receives them
// by injection, answers //app/tick on the bus, lets the scheduler call it every 100 ms, and
// stops with one call once it has been ticked three times.
#include <zanbase/zanbase.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>

// What an application writes: properties of the interface types it needs, and a bus
// subscriber. The bus holds subscribers weakly, so it is owned through a shared pointer.
class MyComponent : public QObject, public ZanDbusSubscriber
{
    Q_OBJECT
    Q_PROPERTY(ZanConfig* zanConfig MEMBER zanConfig)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER zanDbus)
    Q_PROPERTY(ZanScheduler* zanScheduler MEMBER zanScheduler)

public:
    ZanConfig* zanConfig = nullptr;
    ZanDbus* zanDbus = nullptr;
    ZanScheduler* zanScheduler = nullptr;

    // Called on the scheduler's thread.
    bool invoked(const QUrl&, QJsonObject*, QJsonObject*) override
    {
        if (ticks.fetchAndAddRelaxed(1) + 1 == 3)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        return true;
    }

    QAtomicInt ticks;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
    emitter->install(emitter); // the emitter is a service too
    const QJsonObject json{{QStringLiteral("greeting"), QStringLiteral("hello")}};
    // In dependency order: injection writes only what is bound at that moment.
    ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, json));
    ZanEmitter::zanemit(emitter.data(), ZanDefaultLogger::TypeName);
    ZanEmitter::zanemit(emitter.data(), ZanDefaultThreadPoolSet::TypeName); // the scheduler's threads
    ZanEmitter::zanemit(emitter.data(), ZanDefaultDbus::TypeName);
    ZanEmitter::zanemit(emitter.data(), ZanDefaultScheduler::TypeName);

    QSharedPointer<MyComponent> component(new MyComponent);
    ZanEmitter::inject(emitter.data(), component.data()); // its properties are now set
    std::printf(
        "greeting: %s\n",
        qUtf8Printable(ZanConfig::toJson(component->zanConfig).value(QStringLiteral("greeting")).toString()));
    ZanDbus::bind(component->zanDbus, QUrl(QStringLiteral("//app")), component.toWeakRef());

    // Invokes //app/tick every 100 ms, until the component quits the event loop.
    const bool scheduled = ZanScheduler::schedule(
        component->zanScheduler, QSharedPointer<ZanScheduledActivity>(new ZanDbusActivity(
                                     QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(100)),
                                     component->zanDbus, QUrl(QStringLiteral("//app/tick")), true)));
    if (!scheduled)
        return 1;
    const int status = app.exec();
    emitter->shutdown(); // stops the activities, then releases every service, newest first
    std::printf("ticks: %d\n", component->ticks.loadRelaxed());
    return status;
}

#include "main.moc"
