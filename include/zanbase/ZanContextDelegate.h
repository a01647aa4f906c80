// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanContext.h>

/*
 * Implements ZanContext by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanContext wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * built from a QSharedPointer<QObject>, it shares the caller's ownership.
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanContextDelegate : public ZanDelegate, public ZanContext
{
public:
    explicit ZanContextDelegate(QObject* object);
    explicit ZanContextDelegate(QSharedPointer<QObject> object);
    ~ZanContextDelegate() override;

protected:
    bool load0(QVariant& value) override;
    bool save0(QVariant& value) override;

private:
    Q_DISABLE_COPY(ZanContextDelegate)
};
