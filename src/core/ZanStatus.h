// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSharedPointer>

class ZanDelegate;

/**
 * What a service shows of itself to whoever looks into a running process: the introspection
 * at "//zanbase" on the bus asks every bound service's current object for it, through its
 * delegate (ZanDelegate::target<ZanStatus>()), so a replacement of another class shows its
 * own state. A service that does not implement it is listed by its class name alone.
 *
 * The default services answer with the members of the introspection's pages (the emitter
 * "injections", the loader "plugins" and "loading", the pool sets "thread-pools" and
 * "job-pools", the scheduler "activities", the bus "addresses", the logger "levels" and
 * "loggers"); any other service answers what it likes.
 *
 * Ownership: an interface; the implementing QObject (with Q_INTERFACES(... ZanStatus)) is owned
 * as before. Every answer is a copy that the caller owns.
 *
 * Thread-safety: every operation may be called from any thread, several at once. An
 * implementation copies its state under its own locks and calls no other service while it
 * holds one.
 *
 * @code
 * class Counter : public QObject, public ZanStatus
 * {
 *     Q_OBJECT
 *     Q_INTERFACES(ZanStatus)
 * public:
 *     QJsonObject status() override { return {{QStringLiteral("count"), count.loadRelaxed()}}; }
 *     QAtomicInt count;
 * };
 * @endcode
 */
class ZANBASE_EXPORT ZanStatus
{
public:
    /**
     * @name Operations
     * Slot order: the operations as listed, then the destructor.
     */
    /** @{ */
    /** The service's state as it is now. Asking changes nothing. */
    virtual QJsonObject status() = 0;
    /**
     * Applies `change`, a request in the terms of the service's status, and describes in
     * `reply` what it did (or, on false, why not, as "error"). False by default: nothing
     * can be changed.
     */
    virtual bool changeStatus(const QJsonObject& change, QJsonObject* reply);
    /**
     * The delegates of the services this one holds, for a walk over the process: the
     * emitter's are its bound delegates in binding order. None by default.
     */
    virtual QList<QSharedPointer<ZanDelegate>> delegates();
    /** @} */

    /** Destroys the interface part. */
    virtual ~ZanStatus();
};

Q_DECLARE_INTERFACE(ZanStatus, "zanbase::ZanStatus")
