// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QJsonObject>

/*
 * The configuration service: hands out one immutable JSON object whose top-level keys name
 * sections, each read by one service.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanConfig
{
public:
    static QJsonObject toJson(ZanConfig* self) { return self ? self->toJson0() : QJsonObject(); }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual QJsonObject toJson0() = 0;

public:
    virtual ~ZanConfig();
};

Q_DECLARE_INTERFACE(ZanConfig, "zanbase::ZanConfig")
Q_DECLARE_METATYPE(ZanConfig*)
