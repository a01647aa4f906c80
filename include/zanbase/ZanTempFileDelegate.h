// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanTempFile.h>

/*
 * Implements ZanTempFile by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanTempFile wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanTempFileDelegate : public ZanDelegate, public ZanTempFile
{
public:
    explicit ZanTempFileDelegate(QObject* object);
    ~ZanTempFileDelegate() override;

protected:
    QSharedPointer<QTemporaryFile> newFile0() override;

private:
    Q_DISABLE_COPY(ZanTempFileDelegate)
};
