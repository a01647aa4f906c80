// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLoader.h>

/**
 * The ZanLoader delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanLoaderDelegate : public ZanDelegate, public ZanLoader
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanLoaderDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanLoaderDelegate() override;

protected:
    QSharedPointer<ZanLibrary> loaded0(QString name) override;
    QSharedPointer<ZanLibrary> load0(QString name) override;

private:
    Q_DISABLE_COPY(ZanLoaderDelegate)
};
