// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanScheduler.h>

/*
 * Implements ZanScheduler by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanScheduler wrappers.
 *
 * Ownership: built from a QSharedPointer<QObject>, it shares the caller's ownership.
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanSchedulerDelegate : public ZanDelegate, public ZanScheduler
{
public:
    explicit ZanSchedulerDelegate(QSharedPointer<QObject> object);
    ~ZanSchedulerDelegate() override;

protected:
    bool schedule0(QSharedPointer<ZanScheduledActivity> activity) override;

private:
    Q_DISABLE_COPY(ZanSchedulerDelegate)
};
