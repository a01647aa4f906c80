// SPDX-License-Identifier: MIT
#pragma once

// The services of a host wired as a host wires them: an emitter installed on itself, the
// configuration service, then the services asked for in the order given (dependencies
// first), and a client injected with them. The Wiring owns the emitter and shuts it down when
// it goes, then lets the event loop delete what was deleted later (unloaded plug-ins, finished
// pool threads). Use it from the thread that runs the event loop.
#include <zanbase/ZanConfig.h>
#include <zanbase/ZanContext.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanJobPoolSet.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanTempFile.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSharedPointer>

#include <initializer_list>

// What a component of the host receives: one property for each service, written by injection
// (with the service's delegate). Owned by whoever made it; read it on the injecting thread.
class ServiceClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanConfig* zanConfig MEMBER config)
    Q_PROPERTY(ZanLogger* zanLogger MEMBER logger)
    Q_PROPERTY(ZanEmitter* zanEmitter MEMBER emitter)
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet MEMBER poolSet)
    Q_PROPERTY(ZanJobPoolSet* zanJobPoolSet MEMBER jobPoolSet)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)
    Q_PROPERTY(ZanContext* zanContext MEMBER context)
    Q_PROPERTY(ZanTempFile* zanTempFile MEMBER tempFile)
    Q_PROPERTY(ZanLoader* zanLoader MEMBER loader)
    Q_PROPERTY(ZanScheduler* zanScheduler MEMBER scheduler)

public:
    ZanConfig* config = nullptr;
    ZanLogger* logger = nullptr;
    ZanEmitter* emitter = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
    ZanJobPoolSet* jobPoolSet = nullptr;
    ZanDbus* dbus = nullptr;
    ZanContext* context = nullptr;
    ZanTempFile* tempFile = nullptr;
    ZanLoader* loader = nullptr;
    ZanScheduler* scheduler = nullptr;
};

// A "logger" section that turns debug on and gives the named logger "zanbase" `zanbaseBits`.
QJsonObject debugLogger(int zanbaseBits);

// A default logger given a configuration service of its own, without an emitter: the
// configuration holds `section` as its "logger" section (nothing when undefined). Both live as
// long as the ConfiguredLogger; use it on one thread at a time.
class ConfiguredLogger
{
public:
    explicit ConfiguredLogger(const QJsonValue& section);
    operator ZanLogger*() { return &logger; }
    ZanLogger* zanLogger() { return &logger; }

    ZanDefaultConfig config;
    ZanDefaultLogger logger;
};

class Wiring
{
public:
    // The installed emitter alone: services are made with make().
    Wiring();
    // The configuration service made from `configuration`, then `services` by type name; the
    // client is injected once all are made.
    Wiring(const QJsonObject& configuration, std::initializer_list<const char*> services);
    ~Wiring();
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;

    // Makes the configuration service from `configuration`; null when the emitter could not.
    QObject* makeConfig(const QJsonObject& configuration);
    // Makes one more service by its type name; null when the emitter could not.
    QObject* make(const char* typeName);
    // Injects the services into `object` (the client when null).
    QObject* inject(QObject* object = nullptr);
    // Whether every service the constructor asked for was made.
    bool complete() const { return allMade; }
    // Shuts the emitter down and lets the event loop delete what it was given; again does nothing.
    void shutdown();

    QSharedPointer<ZanDefaultEmitter> emitter;
    ServiceClient client;

private:
    bool allMade = true;
};
