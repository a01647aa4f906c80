// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultConfig.h>

#include <zanbase/ZanConfigDelegate.h>

#include "../core/zanregistration_p.h"

// Keeps the JSON object given at construction and returns it on request; for emitter binding it
// passes itself to selfBinding with ZanConfigDelegate as the delegate type.
const char* const ZanDefaultConfig::TypeName = zanRegisterTypeName<ZanDefaultConfig>("ZanDefaultConfig*");

ZanDefaultConfig::ZanDefaultConfig(QJsonObject jsonObject)
    : configuration(std::move(jsonObject))
{}

ZanDefaultConfig::~ZanDefaultConfig() = default;

QJsonObject ZanDefaultConfig::toJson0()
{
    // QJsonObject is implicitly shared, so editing the returned value detaches it and leaves the
    // stored configuration unchanged.
    return configuration;
}

ZanEmitter* ZanDefaultConfig::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanConfigDelegate>(this, emitter);
}
