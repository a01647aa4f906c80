// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QVariant>

/*
 * The context service: values saved and loaded per thread and per type.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanContext
{
public:
    static bool load(ZanContext* self, QVariant& value) { return self ? self->load0(value) : false; }
    static bool save(ZanContext* self, QVariant& value) { return self ? self->save0(value) : false; }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual bool load0(QVariant& value) = 0;
    virtual bool save0(QVariant& value) = 0;

public:
    virtual ~ZanContext();
};

Q_DECLARE_INTERFACE(ZanContext, "zanbase::ZanContext")
Q_DECLARE_METATYPE(ZanContext*)
