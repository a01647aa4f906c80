// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QJsonObject>
#include <QUrl>

/**
 * A component that answers bus requests (see ZanDbus). It binds a weak pointer to itself at a
 * URL; the bus calls invoked() for every request delivered to it.
 *
 * Ownership: the bus holds subscribers only weakly, so a subscriber is owned through a
 * QSharedPointer and the weak pointer given to ZanDbus::bind must share that owner's count.
 * When ZanDbusSubscriber is not the first base of the class, take the weak pointer from a
 * shared pointer cast to ZanDbusSubscriber (qSharedPointerDynamicCast), never from a plain
 * pointer. A QObject class that derives from it answers "ZanDbusSubscriber" in qt_metacast.
 *
 * Thread-safety: invoked() runs on the thread that invoked the bus, possibly on several
 * threads at once; the subscriber protects its own state.
 *
 * @code
 * class Echo : public ZanDbusSubscriber
 * {
 * public:
 *     bool invoked(const QUrl&, QJsonObject* request, QJsonObject* reply) override
 *     {
 *         if (reply && request)
 *             *reply = *request;
 *         return true;
 *     }
 * };
 * QSharedPointer<Echo> echo(new Echo);
 * ZanDbus::bind(zanDbus, QUrl(QStringLiteral("//echo")), echo.toWeakRef());
 * @endcode
 */
class ZANBASE_EXPORT ZanDbusSubscriber
{
public:
    /** Destroys the subscriber. Slot order: the destructor first, then invoked. */
    virtual ~ZanDbusSubscriber();

    /**
     * Handles a request. `url` is the URL the caller invoked, not the address the subscriber
     * is bound at. `request` and `reply` may be null; in a broadcast every subscriber gets
     * the same `reply` in turn. Returns true when the request was handled.
     */
    virtual bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) = 0;
};
