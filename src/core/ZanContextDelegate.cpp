#include <zanbase/ZanContextDelegate.h>

ZanContextDelegate::ZanContextDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanContext*>(this);
}

ZanContextDelegate::ZanContextDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    interfaceValue = QVariant::fromValue<ZanContext*>(this);
}

ZanContextDelegate::~ZanContextDelegate() = default;

bool ZanContextDelegate::load0(QVariant& value)
{
    return ZanContext::load(target<ZanContext>().data(), value);
}

bool ZanContextDelegate::save0(QVariant& value)
{
    return ZanContext::save(target<ZanContext>().data(), value);
}
