// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanDbus.h>

/*
 * Implements ZanDbus by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanDbus wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanDbusDelegate : public ZanDelegate, public ZanDbus
{
public:
    explicit ZanDbusDelegate(QObject* object);
    ~ZanDbusDelegate() override;

protected:
    bool bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber) override;
    bool find0(const QUrl& url) override;
    QList<QUrl> findAll0(const QRegularExpression& pattern) override;
    bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

private:
    Q_DISABLE_COPY(ZanDbusDelegate)
};
