// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLoader.h>

/**
 * Implements ZanLoader by forwarding every operation to the object the delegate currently refers to;
 * with no object, the calls give the null results of the ZanLoader wrappers. Ownership and threads:
 * docs/architecture.md, "Delegate calls without a lock".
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
