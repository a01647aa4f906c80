// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultConfig.h>

#include <zanbase/ZanConfigDelegate.h>

const char* const ZanDefaultConfig::TypeName = "ZanDefaultConfig*";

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
