// SPDX-License-Identifier: MIT
#include "ZanNatsService.h"

// Carries a status query from the delegate to the bound bridge's own status0().
ZanNatsService::~ZanNatsService() = default;

ZanNatsServiceDelegate::ZanNatsServiceDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanNatsService*>(this);
}

ZanNatsServiceDelegate::~ZanNatsServiceDelegate() = default;

QJsonObject ZanNatsServiceDelegate::status0()
{
    // Goes through the static wrapper because status0() is protected and cannot be called on a
    // ZanNatsService pointer here; a null one yields an empty object.
    return forward<ZanNatsService>([](ZanNatsService* s) { return ZanNatsService::status(s); });
}
