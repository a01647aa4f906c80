#include <zanbase/ZanDefaultEmitter.h>

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitterDelegate.h>

#include "../core/zanregistration_p.h"

#include <QJsonObject>
#include <QMetaProperty>
#include <QMutex>

#include <deque>

const char* const ZanDefaultEmitter::TypeName = zanRegisterTypeName<ZanDefaultEmitter>("ZanDefaultEmitter*");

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

} // namespace

ZanDefaultEmitter::ZanDefaultEmitter() = default;

// The table is released without the lock: nobody else can reach a dying emitter.
ZanDefaultEmitter::~ZanDefaultEmitter()
{
    QMutexLocker locker(&reportsMutex);
    reports.remove(this);
}

QList<QPair<int, QSharedPointer<ZanDelegate>>> ZanDefaultEmitter::boundDelegates()
{
    QList<QPair<int, QSharedPointer<ZanDelegate>>> bound;
    QMutexLocker locker(&mutex);
    for (int type : qAsConst(bindOrder))
        bound.append({type, bindings.value(type)});
    return bound;
}

QJsonArray ZanDefaultEmitter::injectionReports() const
{
    QJsonArray list;
    QMutexLocker locker(&reportsMutex);
    const auto found = reports.constFind(this);
    if (found != reports.constEnd()) {
        for (const QJsonObject& entry : found.value())
            list.append(entry);
    }
    return list;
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
    return existing.value()->replace(*delegate);
}

QObject* ZanDefaultEmitter::inject0(QObject* object)
{
    if (!object)
        return nullptr;
    QMutexLocker locker(&mutex);
    const QMetaObject* meta = object->metaObject();
    // What introspection tells about this injection: which service properties were written
    // and why the others were not.
    QJsonArray written;
    QJsonArray notWritten;
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.type() != QVariant::UserType)
            continue;
        const bool pointer = QByteArray(property.typeName()).endsWith('*');
        if (property.userType() == QMetaType::UnknownType) {
            if (pointer)
                notWritten.append(stayedNull(property, QStringLiteral("wrong type: not a registered meta-type")));
            continue;
        }
        const auto found = bindings.constFind(property.userType());
        if (found == bindings.constEnd()) {
            if (pointer)
                notWritten.append(stayedNull(property, QStringLiteral("no such service bound yet")));
            continue;
        }
        const QVariant value = *QSharedPointer<ZanDelegate>(found.value());
        // A property without a setter, or one that rejects the value, stays as it was.
        if (property.write(object, value))
            written.append(QString::fromLatin1(property.name()));
        else if (!property.isWritable())
            notWritten.append(stayedNull(property, QStringLiteral("the property has no setter")));
        else
            notWritten.append(stayedNull(property, QStringLiteral("wrong type: the property refused the service")));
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
