// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>
#include <QSharedPointer>

/**
 * A strong, shared reference to a service object.
 *
 * Ownership: the reference shares ownership of its object with every copy and every other
 * QSharedPointer to it; the object is destroyed, on the thread that drops the last owner,
 * when the last of them goes.
 *
 * Thread-safety: a ZanReference is a value; distinct references may be used on any thread.
 * The counts are QSharedPointer's (atomic).
 */
class ZANBASE_EXPORT ZanReference
{
public:
    /** Shares the ownership of @p object (may be null: a reference that holds nothing). */
    ZanReference(QSharedPointer<QObject> object);
    /** Shares @p other's object. */
    ZanReference(const ZanReference& other);
    /** Shares @p other's object, letting go of its own. */
    ZanReference& operator=(const ZanReference& other);
    virtual ~ZanReference();

    /** True when the reference holds no (live) object. */
    bool isNull() const { return cast<QObject>().isNull(); }

    /**
     * The object viewed as T (a service interface or a QObject class), sharing this
     * reference's count; null when there is no object or it does not implement T.
     */
    template <class T> QSharedPointer<T> cast() const { return qSharedPointerObjectCast<T>(object); }

protected:
    QSharedPointer<QObject> object; ///< The object shared; null when the reference holds nothing.
};
