// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanContext.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanSelfBinding.h>

/**
 * The default context service: keeps, for each thread and each value type, the value last saved
 * on that thread. A value saved on one thread is never seen by another, and each service object
 * has its own tables, so a replacement service starts every thread afresh.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanContextDelegate for itself, which from then on owns it. A thread's table is made by its
 * first save and freed when the service goes (for the thread that destroys it) or when the
 * thread ends, whichever comes first.
 *
 * Thread-safety: load0 and save0 may be called from any thread at once and take no lock; each
 * thread only touches its own table.
 */
class ZANBASE_EXPORT ZanDefaultContext : public QObject, public ZanContext
{
    Q_OBJECT
    Q_INTERFACES(ZanContext)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultContext::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultContext();
    ~ZanDefaultContext() override;

protected:
    /**
     * Replaces a valid `value` by the calling thread's value of the same type; false when the
     * value is invalid or nothing of its type was saved on this thread. Loading keeps the value.
     */
    bool load0(QVariant& value) override;
    /**
     * Stores a copy of a valid `value` for the calling thread, replacing the earlier value of
     * its type; false, storing nothing, when the value is invalid.
     */
    bool save0(QVariant& value) override;

    /**
     * Self-binding: a non-null emitter gets a ZanContextDelegate for this service and is
     * returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    // Names this object's tables in every thread's storage. Serials are never reused, so a
    // service made later never sees the tables of one that is gone.
    const quint64 serial;
    ZanSelfBinding selfBinding;
};
