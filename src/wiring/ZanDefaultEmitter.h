// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanStatus.h>

#include <QHash>
#include <QJsonArray>
#include <QPair>
#include <QList>
#include <QRecursiveMutex>
#include <QSharedPointer>

#include <memory>

class ZanDefaultEmitterPrivate;

/**
 * The default wiring service. Keeps one interface delegate per interface, keyed by the
 * meta-type id of the interface pointer type ("ZanConfig*", ...).
 *
 * Ownership: the binding table owns the delegates (and through them the service objects
 * they own); the emitter owns its private half (bind order, injection reports). Created
 * without parent; install() a shared pointer to it into itself so services receive it.
 *
 * Thread-safety: bind, inject and zanemit may be called from any thread. A recursive mutex
 * guards the table and is held across a whole injection, so property accessors run under it
 * and may bind into this emitter again. Lock order: emitter, then delegate.
 *
 * Hot swap: a bind made while an injection runs on the same thread (a service binding itself
 * from its zanEmitter accessor, as a new plug-in version does) still redirects the delegate
 * at once, but the object it replaced is released only after the outermost injection on
 * that thread has returned, outside the lock. So a new version may bind first and subscribe
 * on the bus from the same or a later accessor: the old object keeps answering whoever still
 * reaches it (the bus's weak entry, calls already running) until the new one is fully
 * injected, and no call fails during the swap.
 *
 * A property setter that throws during an injection (plug-in code) ends nothing: the
 * exception is caught, reported in one line naming the class and property as a warning of
 * the bound ZanLogger (a Qt warning when none is bound), the property stays as it was and
 * the other properties are still written.
 *
 * @code
 * QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
 * emitter->install(emitter); // services now receive it as their zanEmitter
 * ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, json));
 * // ... run ...
 * emitter->shutdown(); // releases the services newest first
 * @endcode
 */
class ZANBASE_EXPORT ZanDefaultEmitter : public QObject, public ZanEmitter, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanEmitter ZanStatus)

public:
    /** Its registered type name; a host makes its first emitter with new (see above). */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultEmitter();
    ~ZanDefaultEmitter() override;

    /**
     * Makes `emitter` this emitter's ZanEmitter service: binds a ZanEmitterDelegate sharing
     * the caller's ownership. Installing an emitter into itself keeps it alive until
     * shutdown() is called.
     */
    void install(QSharedPointer<QObject> emitter);

    /**
     * Releases every bound delegate, the most recently bound interface first, so services
     * go before the services they were wired with. For a host's orderly teardown; it also
     * breaks the cycle of an emitter installed into itself, which may delete this emitter
     * before the call returns (nothing is touched after that). Afterwards the table is
     * empty and later binds start afresh.
     */
    void shutdown();

    /**
     * {"injections": the last objects injected, newest first (at most MaxInjectionReports)}.
     * Each is {"class", "name", "written": [property names], "null": [{"property", "type",
     * "why"}]}: the interface-typed properties that were written and those left as they
     * were, with the reason.
     */
    QJsonObject status() override;
    /** The bound delegates in the order their interfaces were first bound; a copy taken under the lock. */
    QList<QSharedPointer<ZanDelegate>> delegates() override;
    /** The number of injections status() keeps. */
    static constexpr int MaxInjectionReports = 100;

protected:
    QSharedPointer<ZanReference> bind0(QSharedPointer<ZanDelegate> delegate) override;
    QObject* zanemit0(const char* typeName, QGenericArgument val0, QGenericArgument val1,
                      QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                      QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                      QGenericArgument val8, QGenericArgument val9) override;
    QObject* inject0(QObject* object) override;

private:
    QRecursiveMutex mutex;
    QHash<int, QSharedPointer<ZanDelegate>> bindings;
    const std::unique_ptr<ZanDefaultEmitterPrivate> d;
};
