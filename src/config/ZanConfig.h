// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QJsonObject>

/**
 * The configuration service: hands out one immutable JSON object whose top-level keys name
 * sections, each read by one service.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * // zanConfig: a property of type ZanConfig*, written by injection
 * const QJsonObject logger = ZanConfig::toJson(zanConfig).value(QStringLiteral("logger")).toObject();
 * @endcode
 */
class ZANBASE_EXPORT ZanConfig
{
public:
    /** The whole configuration document; an empty object for a null service. */
    static QJsonObject toJson(ZanConfig* self) { return self ? self->toJson0() : QJsonObject(); }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What toJson() calls. */
    virtual QJsonObject toJson0() = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanConfig();
};

Q_DECLARE_INTERFACE(ZanConfig, "zanbase::ZanConfig")
Q_DECLARE_METATYPE(ZanConfig*)
