// SPDX-License-Identifier: MIT
#include <zanbase/ZanConfigDelegate.h>

// Passes the config read on to the object the delegate currently refers to, so a replace()
// redirects later reads.
ZanConfigDelegate::ZanConfigDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanConfig*>(this);
}

ZanConfigDelegate::~ZanConfigDelegate() = default;

QJsonObject ZanConfigDelegate::toJson0()
{
    return forward<ZanConfig>([&](ZanConfig* s) { return ZanConfig::toJson(s); });
}
