// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanThreadPoolSet.h>

/**
 * The ZanThreadPoolSet delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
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
