#include "GreeterServiceDelegate.h"

GreeterService::~GreeterService() = default;

GreeterServiceDelegate::GreeterServiceDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<GreeterService*>(this);
}

GreeterServiceDelegate::~GreeterServiceDelegate() = default;

QString GreeterServiceDelegate::greeting0(const QString& name)
{
    return GreeterService::greeting(target<GreeterService>().data(), name);
}
