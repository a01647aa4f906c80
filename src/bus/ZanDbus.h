// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QUrl>
#include <QWeakPointer>

class ZanDbusSubscriber;

/**
 * The message bus: JSON requests to subscribers addressed by URL, held weakly.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * // subscriber: a QSharedPointer to a ZanDbusSubscriber, kept by its owner
 * ZanDbus::bind(zanDbus, QUrl(QStringLiteral("//app")), subscriber.toWeakRef());
 * QJsonObject request{{QStringLiteral("name"), QStringLiteral("demo")}};
 * QJsonObject reply;
 * if (ZanDbus::invoke(zanDbus, QUrl(QStringLiteral("//app/hello")), &request, &reply))
 *     qInfo() << reply;
 * @endcode
 */
class ZANBASE_EXPORT ZanDbus
{
public:
    /**
     * Binds @p subscriber (held weakly) at the address of @p url, replacing an earlier one
     * there; false when it was not bound (a null service, a URL without host, ...).
     */
    static bool bind(ZanDbus* self, const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
    {
        return self ? self->bind0(url, subscriber) : false;
    }
    /** True when a request to @p url would reach a live subscriber. */
    static bool find(ZanDbus* self, const QUrl& url) { return self ? self->find0(url) : false; }
    /** The addresses of the live subscribers whose address matches @p pattern. */
    static QList<QUrl> findAll(ZanDbus* self, const QRegularExpression& pattern)
    {
        return self ? self->findAll0(pattern) : QList<QUrl>();
    }
    /**
     * Delivers @p request to the subscriber at @p url (or, for a URL without host, to every
     * subscriber) and returns whether it was handled; @p request and @p reply may be null.
     */
    static bool invoke(ZanDbus* self, const QUrl& url, QJsonObject* request, QJsonObject* reply)
    {
        return self ? self->invoke0(url, request, reply) : false;
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What bind() calls. */
    virtual bool bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber) = 0;
    /** What find() calls. */
    virtual bool find0(const QUrl& url) = 0;
    /** What findAll() calls. */
    virtual QList<QUrl> findAll0(const QRegularExpression& pattern) = 0;
    /** What invoke() calls. */
    virtual bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanDbus();
};

Q_DECLARE_INTERFACE(ZanDbus, "zanbase::ZanDbus")
Q_DECLARE_METATYPE(ZanDbus*)
