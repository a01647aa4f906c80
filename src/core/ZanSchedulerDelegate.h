// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanScheduler.h>

/**
 * The ZanScheduler delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanSchedulerDelegate : public ZanDelegate, public ZanScheduler
{
public:
    /** Shares the caller's ownership of @p object. */
    explicit ZanSchedulerDelegate(QSharedPointer<QObject> object);
    /** Lets go of the current reference. */
    ~ZanSchedulerDelegate() override;

protected:
    bool schedule0(QSharedPointer<ZanScheduledActivity> activity) override;

private:
    Q_DISABLE_COPY(ZanSchedulerDelegate)
};
