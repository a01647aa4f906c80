// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanJobPoolSet.h>

/*
 * Implements ZanJobPoolSet by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanJobPoolSet wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanJobPoolSetDelegate : public ZanDelegate, public ZanJobPoolSet
{
public:
    explicit ZanJobPoolSetDelegate(QObject* object);
    ~ZanJobPoolSetDelegate() override;

protected:
    QSharedPointer<ZanJobPool> find0(const QString& name, int maxThreads, int expiryTimeout) override;

private:
    Q_DISABLE_COPY(ZanJobPoolSetDelegate)
};
