// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanThreadPoolSet.h>

/*
 * Implements ZanThreadPoolSet by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanThreadPoolSet wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanThreadPoolSetDelegate : public ZanDelegate, public ZanThreadPoolSet
{
public:
    explicit ZanThreadPoolSetDelegate(QObject* object);
    ~ZanThreadPoolSetDelegate() override;

protected:
    QSharedPointer<ZanThreadPool> find0(const QString& name) override;

private:
    Q_DISABLE_COPY(ZanThreadPoolSetDelegate)
};
