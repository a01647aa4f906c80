// SPDX-License-Identifier: MIT
#include "GreeterServiceDelegate.h"

GreeterService::~GreeterService() = default;

GreeterServiceDelegate::GreeterServiceDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    // The explicit type stores the pointer as the interface's own meta-type, not the delegate's.
    interfaceValue = QVariant::fromValue<GreeterService*>(this);
}

GreeterServiceDelegate::~GreeterServiceDelegate() = default;

QString GreeterServiceDelegate::greeting0(const QString& name)
{
    // Goes through the static wrapper because greeting0 is protected; a null service yields an
    // empty string.
    return forward<GreeterService>([&](GreeterService* s) { return GreeterService::greeting(s, name); });
}
