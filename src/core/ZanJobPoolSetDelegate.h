// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanJobPoolSet.h>

/**
 * The ZanJobPoolSet delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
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
