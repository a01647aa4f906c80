// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QTemporaryFile>

/**
 * The temporary-file service: hands out new, unopened temporary files in the configured folder.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(zanTempFile);
 * if (file && file->open())
 *     file->write("scratch");
 * @endcode
 */
class ZANBASE_EXPORT ZanTempFile
{
public:
    /** A new temporary file, not yet opened; null for a null service. */
    static QSharedPointer<QTemporaryFile> newFile(ZanTempFile* self)
    {
        return self ? self->newFile0() : QSharedPointer<QTemporaryFile>();
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What newFile() calls. */
    virtual QSharedPointer<QTemporaryFile> newFile0() = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanTempFile();
};

Q_DECLARE_INTERFACE(ZanTempFile, "zanbase::ZanTempFile")
Q_DECLARE_METATYPE(ZanTempFile*)
