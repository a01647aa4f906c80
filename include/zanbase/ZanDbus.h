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

/*
 * The message bus: JSON requests to subscribers addressed by URL, held weakly.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanDbus
{
public:
    static bool bind(ZanDbus* self, const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
    {
        return self ? self->bind0(url, subscriber) : false;
    }
    static bool find(ZanDbus* self, const QUrl& url) { return self ? self->find0(url) : false; }
    static QList<QUrl> findAll(ZanDbus* self, const QRegularExpression& pattern)
    {
        return self ? self->findAll0(pattern) : QList<QUrl>();
    }
    static bool invoke(ZanDbus* self, const QUrl& url, QJsonObject* request, QJsonObject* reply)
    {
        return self ? self->invoke0(url, request, reply) : false;
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual bool bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber) = 0;
    virtual bool find0(const QUrl& url) = 0;
    virtual QList<QUrl> findAll0(const QRegularExpression& pattern) = 0;
    virtual bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) = 0;

public:
    virtual ~ZanDbus();
};

Q_DECLARE_INTERFACE(ZanDbus, "zanbase::ZanDbus")
Q_DECLARE_METATYPE(ZanDbus*)
