#include <zanbase/ZanDefaultEmitter.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitterDelegate.h>

#include "../core/zanregistration_p.h"

#include <QMetaProperty>

const char* const ZanDefaultEmitter::TypeName = zanRegisterTypeName<ZanDefaultEmitter>("ZanDefaultEmitter*");

namespace {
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

ZanDefaultEmitter::ZanDefaultEmitter() = default;

// The table is released without the lock: nobody else can reach a dying emitter.
ZanDefaultEmitter::~ZanDefaultEmitter() = default;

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
    if (pending.depth > 0 && replaced)
        pending.replaced.append(replaced);
    return replaced;
}

QObject* ZanDefaultEmitter::inject0(QObject* object)
{
    if (!object)
        return nullptr;
    // Declared before the lock: what the injection's binds replaced goes after the lock.
    const InjectionScope scope;
    QMutexLocker locker(&mutex);
    if (bindings.isEmpty())
        return object;
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        // Interface pointer types are user types on Qt 5 and Qt 6 alike.
        if (property.userType() < QMetaType::User)
            continue;
        const auto found = bindings.constFind(property.userType());
        if (found == bindings.constEnd())
            continue;
        const QVariant value = *QSharedPointer<ZanDelegate>(found.value());
        // A property without a setter, or one that rejects the value, stays as it was.
        property.write(object, value);
    }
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
