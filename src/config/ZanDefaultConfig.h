// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanSelfBinding.h>

#include <QJsonObject>

/**
 * The default configuration service: hands out the JSON object given at construction,
 * unchanged for the service's whole life.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanConfigDelegate for itself, which from then on owns it.
 *
 * Thread-safety: toJson0 may be called from any thread at once; the object never changes.
 *
 * @code
 * QJsonDocument document = QJsonDocument::fromJson(file.readAll());
 * ZanEmitter::zanemit(emitter, ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, document.object()));
 * @endcode
 */
class ZANBASE_EXPORT ZanDefaultConfig : public QObject, public ZanConfig
{
    Q_OBJECT
    Q_INTERFACES(ZanConfig)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultConfig::TypeName)`. */
    static const char* const TypeName;

    /** Hands out @p jsonObject, the whole configuration document. */
    Q_INVOKABLE explicit ZanDefaultConfig(QJsonObject jsonObject = QJsonObject());
    ~ZanDefaultConfig() override;

protected:
    QJsonObject toJson0() override;

    /**
     * Self-binding: a non-null emitter gets a ZanConfigDelegate for this service and is
     * returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    const QJsonObject configuration;
    ZanSelfBinding selfBinding;
};
