// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanDbus.h>

/**
 * The ZanDbus delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanDbusDelegate : public ZanDelegate, public ZanDbus
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanDbusDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanDbusDelegate() override;

protected:
    bool bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber) override;
    bool find0(const QUrl& url) override;
    QList<QUrl> findAll0(const QRegularExpression& pattern) override;
    bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

private:
    Q_DISABLE_COPY(ZanDbusDelegate)
};
