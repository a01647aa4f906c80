// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLoader.h>

/*
 * Implements ZanLoader by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanLoader wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanLoaderDelegate : public ZanDelegate, public ZanLoader
{
public:
    explicit ZanLoaderDelegate(QObject* object);
    ~ZanLoaderDelegate() override;

protected:
    QSharedPointer<ZanLibrary> loaded0(QString name) override;
    QSharedPointer<ZanLibrary> load0(QString name) override;

private:
    Q_DISABLE_COPY(ZanLoaderDelegate)
};
