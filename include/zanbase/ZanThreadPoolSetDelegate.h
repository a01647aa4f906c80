// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanThreadPoolSet.h>

/**
 * Implements ZanThreadPoolSet by forwarding every operation to the object the delegate currently refers to;
 * with no object, the calls give the null results of the ZanThreadPoolSet wrappers. Ownership and threads:
 * docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanThreadPoolSetDelegate : public ZanDelegate, public ZanThreadPoolSet
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanThreadPoolSetDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanThreadPoolSetDelegate() override;

protected:
    QSharedPointer<ZanThreadPool> find0(const QString& name) override;

private:
    Q_DISABLE_COPY(ZanThreadPoolSetDelegate)
};
