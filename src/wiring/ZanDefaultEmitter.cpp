// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultEmitter.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitterDelegate.h>
#include <zanbase/ZanLogger.h>

#include "../core/zancaught_p.h"
#include "zaninjection_p.h"

#include <QJsonObject>
#include <QMetaProperty>
#include <QMutex>

#include <deque>

namespace {
// Reports a failed property write to the bound logger, or to Qt's message log without one.
void reportInjection(const QHash<int, QSharedPointer<ZanDelegate>>& bindings, const QString& text)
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

// The injection reports of every emitter, kept beside the emitters (whose layout is fixed)
// and guarded by their own mutex, which is never held while anything else is called.
QMutex reportsMutex;
QHash<const ZanDefaultEmitter*, std::deque<QJsonObject>> reports;

void report(const ZanDefaultEmitter* emitter, QJsonObject entry)
{
    QMutexLocker locker(&reportsMutex);
    std::deque<QJsonObject>& list = reports[emitter];
    list.push_front(std::move(entry));
    while (list.size() > size_t(ZanDefaultEmitter::MaxInjectionReports))
        list.pop_back();
}

QJsonObject stayedNull(const QMetaProperty& property, const QString& why)
{
    return QJsonObject{{QStringLiteral("property"), QString::fromLatin1(property.name())},
                       {QStringLiteral("type"), QString::fromLatin1(property.typeName())},
                       {QStringLiteral("why"), why}};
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

ZanDefaultEmitter::ZanDefaultEmitter() = default;

// The table is released without the lock: nobody else can reach a dying emitter.
ZanDefaultEmitter::~ZanDefaultEmitter()
{
    QMutexLocker locker(&reportsMutex);
    reports.remove(this);
}

QList<QSharedPointer<ZanDelegate>> ZanDefaultEmitter::delegates()
{
    QList<QSharedPointer<ZanDelegate>> bound;
    QMutexLocker locker(&mutex);
    for (int type : qAsConst(bindOrder))
        bound.append(bindings.value(type));
    return bound;
}

QJsonObject ZanDefaultEmitter::status()
{
    QJsonArray list;
    QMutexLocker locker(&reportsMutex);
    const auto found = reports.constFind(this);
    if (found != reports.constEnd()) {
        for (const QJsonObject& entry : found.value())
            list.append(entry);
    }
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
        order.swap(bindOrder);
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
        bindOrder.append(type);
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
    const QMetaObject* meta = object->metaObject();
    // What the diagnostics report about this injection: which service properties were written
    // and why the others were not.
    QJsonArray written;
    QJsonArray notWritten;
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const int type = property.userType();
        // Only pointer properties are reported; most properties are neither.
        const auto pointer = [&] { return QLatin1String(property.typeName()).endsWith(QLatin1Char('*')); };
        if (type == QMetaType::UnknownType) {
            if (pointer())
                notWritten.append(
                    stayedNull(property, QStringLiteral("wrong type: not a registered meta-type")));
            continue;
        }
        // Interface pointer types are user types on Qt 5 and Qt 6 alike.
        if (type < QMetaType::User)
            continue;
        const auto found = bindings.constFind(type);
        if (found == bindings.constEnd()) {
            if (pointer())
                notWritten.append(stayedNull(property, QStringLiteral("no such service bound yet")));
            continue;
        }
        const QVariant value = *QSharedPointer<ZanDelegate>(found.value());
        // A property without a setter, or one that rejects the value, stays as it was. A
        // setter that throws is reported; the lock is released as the stack unwinds, and the
        // other properties are still written.
        QString thrown;
        bool wrote = false;
        if (!zanCaught([&] { wrote = property.write(object, value); }, thrown)) {
            reportInjection(
                bindings, QStringLiteral("failed to inject %1.%2: its setter %3")
                              .arg(QLatin1String(meta->className()), QLatin1String(property.name()), thrown));
            notWritten.append(stayedNull(property, QStringLiteral("its setter threw")));
        } else if (wrote) {
            written.append(QString::fromLatin1(property.name()));
        } else if (!property.isWritable()) {
            notWritten.append(stayedNull(property, QStringLiteral("the property has no setter")));
        } else {
            notWritten.append(
                stayedNull(property, QStringLiteral("wrong type: the property refused the service")));
        }
    }
    report(this, QJsonObject{{QStringLiteral("class"), QString::fromLatin1(meta->className())},
                             {QStringLiteral("name"), object->objectName()},
                             {QStringLiteral("written"), written},
                             {QStringLiteral("null"), notWritten}});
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
