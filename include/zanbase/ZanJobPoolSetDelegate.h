// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanJobPoolSet.h>

/**
 * Implements ZanJobPoolSet by forwarding every operation to the object the delegate currently refers to;
 * with no object, the calls give the null results of the ZanJobPoolSet wrappers. Ownership and threads:
 * docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanJobPoolSetDelegate : public ZanDelegate, public ZanJobPoolSet
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanJobPoolSetDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanJobPoolSetDelegate() override;

protected:
    QSharedPointer<ZanJobPool> find0(const QString& name, int maxThreads, int expiryTimeout) override;

private:
    Q_DISABLE_COPY(ZanJobPoolSetDelegate)
};
