#include <zanbase/ZanDefaultEmitter.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitterDelegate.h>
#include <zanbase/ZanLogger.h>

#include "../core/zancaught_p.h"
#include "../core/zanregistration_p.h"

#include <QMetaProperty>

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

const char* const ZanDefaultEmitter::TypeName = zanRegisterTypeName<ZanDefaultEmitter>("ZanDefaultEmitter*");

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
    return existing.value()->replace(*delegate);
}

QObject* ZanDefaultEmitter::inject0(QObject* object)
{
    if (!object)
        return nullptr;
    QMutexLocker locker(&mutex);
    if (bindings.isEmpty())
        return object;
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.type() != QVariant::UserType)
            continue;
        const auto found = bindings.constFind(property.userType());
        if (found == bindings.constEnd())
            continue;
        const QVariant value = *QSharedPointer<ZanDelegate>(found.value());
        // A property without a setter, or one that rejects the value, stays as it was. A
        // setter that throws is reported; the lock is released as the stack unwinds, and the
        // other properties are still written.
        QString thrown;
        if (!zanCaught([&] { property.write(object, value); }, thrown))
            reportInjection(
                bindings, QStringLiteral("failed to inject %1.%2: its setter %3")
                              .arg(QLatin1String(meta->className()), QLatin1String(property.name()), thrown));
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
    const int type = QMetaType::type(typeName);
    if (type == QMetaType::UnknownType)
        return nullptr;
    if (!(QMetaType::typeFlags(type) & QMetaType::PointerToQObject))
        return nullptr;
    const QMetaObject* meta = QMetaType::metaObjectForType(type);
    if (!meta)
        return nullptr;
    QObject* instance = meta->newInstance(val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (!instance)
        return nullptr;
    return inject0(instance);
}
