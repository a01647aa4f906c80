// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QTemporaryFile>

/*
 * The temporary-file service: hands out new, unopened temporary files in the configured folder.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanTempFile
{
public:
    static QSharedPointer<QTemporaryFile> newFile(ZanTempFile* self)
    {
        return self ? self->newFile0() : QSharedPointer<QTemporaryFile>();
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual QSharedPointer<QTemporaryFile> newFile0() = 0;

public:
    virtual ~ZanTempFile();
};

Q_DECLARE_INTERFACE(ZanTempFile, "zanbase::ZanTempFile")
Q_DECLARE_METATYPE(ZanTempFile*)
