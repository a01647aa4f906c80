// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanContext.h>

/**
 * The ZanContext delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanContextDelegate : public ZanDelegate, public ZanContext
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanContextDelegate(QObject* object);
    /** Shares the caller's ownership of @p object. */
    explicit ZanContextDelegate(QSharedPointer<QObject> object);
    /** Lets go of the current reference. */
    ~ZanContextDelegate() override;

protected:
    bool load0(QVariant& value) override;
    bool save0(QVariant& value) override;

private:
    Q_DISABLE_COPY(ZanContextDelegate)
};
