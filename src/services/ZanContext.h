// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QVariant>

/**
 * The context service: values saved and loaded per thread and per type.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * QVariant value = QVariant::fromValue(requestId);
 * ZanContext::save(zanContext, value); // this thread's value of that type is now requestId
 * QVariant loaded = QVariant::fromValue(QString()); // the type asked for
 * if (ZanContext::load(zanContext, loaded))
 *     use(loaded.toString());
 * @endcode
 */
class ZANBASE_EXPORT ZanContext
{
public:
    /**
     * Replaces @p value by the calling thread's saved value of @p value's type; false (and
     * @p value unchanged) when there is none or the service is null.
     */
    static bool load(ZanContext* self, QVariant& value) { return self ? self->load0(value) : false; }
    /** Saves @p value as the calling thread's value of its type; false for a null service. */
    static bool save(ZanContext* self, QVariant& value) { return self ? self->save0(value) : false; }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What load() calls. */
    virtual bool load0(QVariant& value) = 0;
    /** What save() calls. */
    virtual bool save0(QVariant& value) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanContext();
};

Q_DECLARE_INTERFACE(ZanContext, "zanbase::ZanContext")
Q_DECLARE_METATYPE(ZanContext*)
