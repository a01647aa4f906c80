// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanTempFile.h>

/**
 * The ZanTempFile delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanTempFileDelegate : public ZanDelegate, public ZanTempFile
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanTempFileDelegate(QObject* object);
    /** Lets go of the current reference. */
    ~ZanTempFileDelegate() override;

protected:
    QSharedPointer<QTemporaryFile> newFile0() override;

private:
    Q_DISABLE_COPY(ZanTempFileDelegate)
};
