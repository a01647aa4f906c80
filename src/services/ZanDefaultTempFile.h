// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanTempFile.h>

#include <QString>

/**
 * The default temporary-file service: creates files in the folder and under the name template of
 * the configuration's "filesystem" section ("temporary-folder", "temporary-fn-template"), and
 * removes the files an earlier run left there each time a configuration is written.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanTempFileDelegate for itself, which from then on owns it. Each file handed out belongs to
 * the returned shared pointer and is removed from disk with its last pointer.
 *
 * Thread-safety: newFile0 may be called from any thread at once. The configuration is applied
 * during wiring, without a lock; do not write `config` while other threads create files.
 */
class ZANBASE_EXPORT ZanDefaultTempFile : public QObject, public ZanTempFile
{
    Q_OBJECT
    Q_INTERFACES(ZanTempFile)
    Q_PROPERTY(ZanConfig* config READ getSetZanConfig WRITE getSetZanConfig)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultTempFile::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultTempFile();
    ~ZanDefaultTempFile() override;

protected:
    QSharedPointer<QTemporaryFile> newFile0() override;

    /**
     * Applies the "filesystem" section of a non-null configuration, on every write, and returns
     * it; the configuration is not kept, so reading the property gives null.
     */
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);

    /**
     * Self-binding: a non-null emitter gets a ZanTempFileDelegate for this service and is
     * returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    // "<folder>/<name template>"; null until a configuration has been applied.
    QString pathTemplate;
    ZanSelfBinding selfBinding;
};
