// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanConfig.h>

/**
 * The ZanConfig delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanConfigDelegate : public ZanDelegate, public ZanConfig
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanConfigDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanConfigDelegate() override;

protected:
    QJsonObject toJson0() override;

private:
    Q_DISABLE_COPY(ZanConfigDelegate)
};
