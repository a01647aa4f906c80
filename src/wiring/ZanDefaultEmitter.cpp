// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultEmitter.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitterDelegate.h>
#include <zanbase/ZanLogger.h>

#include "../core/zancaught_p.h"
#include "zandefaultemitter_p.h"
#include "zaninjection_p.h"

#include <QJsonObject>
#include <QMetaProperty>

namespace {
using Bindings = QHash<int, QSharedPointer<ZanDelegate>>;

// Reports a failed property write to the bound logger, or to Qt's message log without one.
void reportInjection(const Bindings& bindings, const QString& text)
{
    ZanLogger* logger = nullptr;
    const auto found = bindings.constFind(qMetaTypeId<ZanLogger*>());
    if (found != bindings.constEnd()) {
        const QVariant value = *found.value();
        logger = qvariant_cast<ZanLogger*>(value);
    }
    if (logger)
        ZanLogger::warning(logger, text);
    else
        qWarning("%s", qUtf8Printable(text));
}
} // namespace

const char* const ZanDefaultEmitter::TypeName = "ZanDefaultEmitter*";

namespace {

// What the diagnostics report about one injection: which service properties were written and
// why the others were not.
struct InjectionReport
{
    QJsonArray written;
    QJsonArray notWritten;

    void stayedNull(const QMetaProperty& property, const QString& why)
    {
        notWritten.append(QJsonObject{{QStringLiteral("property"), QString::fromLatin1(property.name())},
                                      {QStringLiteral("type"), QString::fromLatin1(property.typeName())},
                                      {QStringLiteral("why"), why}});
    }

    QJsonObject toJson(const QObject* object) const
    {
        return QJsonObject{{QStringLiteral("class"), QString::fromLatin1(object->metaObject()->className())},
                           {QStringLiteral("name"), object->objectName()},
                           {QStringLiteral("written"), written},
                           {QStringLiteral("null"), notWritten}};
    }
};

// Only pointer properties are reported when they stay as they were; most properties are
// neither pointers nor services.
bool isPointer(const QMetaProperty& property)
{
    return QLatin1String(property.typeName()).endsWith(QLatin1Char('*'));
}

// The delegate bound for the type of `property`, null when it is not a bound service. Held
// strongly while the property is written.
QSharedPointer<ZanDelegate> serviceFor(const Bindings& bindings, const QMetaProperty& property,
                                       InjectionReport& report)
{
    const int type = property.userType();
    if (type == QMetaType::UnknownType) {
        if (isPointer(property))
            report.stayedNull(property, QStringLiteral("wrong type: not a registered meta-type"));
        return {};
    }
    // Interface pointer types are user types on Qt 5 and Qt 6 alike.
    if (type < QMetaType::User)
        return {};
    const auto found = bindings.constFind(type);
    if (found == bindings.constEnd()) {
        if (isPointer(property))
            report.stayedNull(property, QStringLiteral("no such service bound yet"));
        return {};
    }
    return found.value();
}

// Writes the service into `property` of `object`. A property without a setter, or one that
// rejects the value, stays as it was. A setter that throws is reported and ends nothing: the
// caller's lock is released as the stack unwinds, and the other properties are still written.
void writeService(const Bindings& bindings, QObject* object, const QMetaProperty& property,
                  const ZanDelegate& service, InjectionReport& report)
{
    const QVariant value = service;
    QString thrown;
    bool wrote = false;
    if (!zanCaught([&] { wrote = property.write(object, value); }, thrown)) {
        reportInjection(bindings, QStringLiteral("failed to inject %1.%2: its setter %3")
                                      .arg(QLatin1String(object->metaObject()->className()),
                                           QLatin1String(property.name()), thrown));
        report.stayedNull(property, QStringLiteral("its setter threw"));
    } else if (wrote) {
        report.written.append(QString::fromLatin1(property.name()));
    } else if (!property.isWritable()) {
        report.stayedNull(property, QStringLiteral("the property has no setter"));
    } else {
        report.stayedNull(property, QStringLiteral("wrong type: the property refused the service"));
    }
}

// What a bind replaced while an injection runs on this thread: kept until the outermost
// injection has returned, outside the emitter's lock. A new version of a service binds its
// delegate from one property accessor and may subscribe on the bus or elsewhere from a later
// one; the object it replaced keeps serving the callers that still reach it until then, so a
// hot swap never leaves a moment in which neither object answers.
struct PendingReleases
{
    int depth = 0;
    QList<QSharedPointer<ZanReference>> replaced;
};

thread_local PendingReleases pending;

// Counts one injection on this thread; the last to end releases what the binds replaced.
class InjectionScope
{
public:
    InjectionScope() { ++pending.depth; }
    ~InjectionScope()
    {
        if (--pending.depth > 0)
            return;
        // Released newest first, each only after the list no longer holds it, so a service's
        // destructor that injects or binds again starts a list of its own.
        while (!pending.replaced.isEmpty())
            pending.replaced.takeLast().reset();
    }
    Q_DISABLE_COPY(InjectionScope)
};
} // namespace

namespace {
// Keeps `reference` until the outermost injection on this thread has returned; without one
// running, the caller's copy is the last and goes when the caller lets go.
void keepUntilInjectionEnds(const QSharedPointer<ZanReference>& reference)
{
    if (pending.depth > 0 && reference)
        pending.replaced.append(reference);
}
} // namespace

void zanReleaseAfterInjection(QSharedPointer<QObject> object)
{
    if (object && pending.depth > 0)
        keepUntilInjectionEnds(QSharedPointer<ZanReference>::create(std::move(object)));
}

ZanDefaultEmitter::ZanDefaultEmitter()
    : d(new ZanDefaultEmitterPrivate)
{}

// The table is released without the lock: nobody else can reach a dying emitter. It goes
// before the private half, which the services it releases may still reach.
ZanDefaultEmitter::~ZanDefaultEmitter()
{
    Bindings released;
    released.swap(bindings);
}

QList<QSharedPointer<ZanDelegate>> ZanDefaultEmitter::delegates()
{
    QList<QSharedPointer<ZanDelegate>> bound;
    QMutexLocker locker(&mutex);
    for (int type : qAsConst(d->bindOrder))
        bound.append(bindings.value(type));
    return bound;
}

QJsonObject ZanDefaultEmitter::status()
{
    QJsonArray list;
    QMutexLocker locker(&d->reportsMutex);
    for (const QJsonObject& entry : d->reports)
        list.append(entry);
    return QJsonObject{{QStringLiteral("injections"), list}};
}

void ZanDefaultEmitter::install(QSharedPointer<QObject> emitter)
{
    QSharedPointer<ZanDelegate> delegate(new ZanEmitterDelegate(std::move(emitter)));
    ZanEmitter::bind(this, delegate);
}

void ZanDefaultEmitter::shutdown()
{
    QHash<int, QSharedPointer<ZanDelegate>> released;
    QList<int> order;
    {
        QMutexLocker locker(&mutex);
        released.swap(bindings);
        order.swap(d->bindOrder);
    }
    // Delegates are dropped outside the lock: a service's destructor may still use the
    // emitter. The first bound (usually this emitter's own delegate) goes last.
    while (!order.isEmpty())
        released.take(order.takeLast()).reset();
}

QSharedPointer<ZanReference> ZanDefaultEmitter::bind0(QSharedPointer<ZanDelegate> delegate)
{
    if (!delegate)
        return {};
    const QVariant value = *delegate;
    const int type = value.userType();
    if (type == QMetaType::UnknownType)
        return {};

    QMutexLocker locker(&mutex);
    const auto existing = bindings.constFind(type);
    if (existing == bindings.constEnd()) {
        bindings.insert(type, delegate);
        d->bindOrder.append(type);
        return {};
    }
    QSharedPointer<ZanReference> replaced = existing.value()->replace(*delegate);
    keepUntilInjectionEnds(replaced);
    return replaced;
}

QObject* ZanDefaultEmitter::inject0(QObject* object)
{
    if (!object)
        return nullptr;
    // Declared before the lock: what the injection's binds replaced goes after the lock.
    const InjectionScope scope;
    QMutexLocker locker(&mutex);
    // Nothing bound, nothing to write: the object's properties are not even looked at, and
    // no report is kept for it.
    if (bindings.isEmpty())
        return object;
    InjectionReport report;
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (const QSharedPointer<ZanDelegate> service = serviceFor(bindings, property, report))
            writeService(bindings, object, property, *service, report);
    }
    d->report(report.toJson(object));
    return object;
}

QObject* ZanDefaultEmitter::zanemit0(const char* typeName, QGenericArgument val0, QGenericArgument val1,
                                     QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                                     QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                                     QGenericArgument val8, QGenericArgument val9)
{
    if (!typeName)
        return nullptr;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 finds a type by name only once it has been registered; every TypeName is.
    const QMetaType type = QMetaType::fromName(typeName);
#else
    const QMetaType type(QMetaType::type(typeName));
#endif
    if (!type.isValid())
        return nullptr;
    if (!(type.flags() & QMetaType::PointerToQObject))
        return nullptr;
    const QMetaObject* meta = type.metaObject();
    if (!meta)
        return nullptr;
    QObject* instance = meta->newInstance(val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (!instance)
        return nullptr;
    return inject0(instance);
}
