// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QByteArray>
#include <QList>
#include <QTextCodec>

/**
 * Makes an existing text codec available under further names. The alias registers itself with
 * Qt's list of codecs, so QTextCodec::codecForName() finds it by its name and its aliases, and
 * passes every conversion, converter state included, to the codec it stands for.
 *
 * Ownership: create it with new; like every QTextCodec it then belongs to Qt's codec registry,
 * which deletes it when the application ends. The target codec is not owned.
 *
 * Thread-safety: conversions may run on any thread at once, as the target's do; the fields are
 * fixed at construction.
 */
class ZANBASE_EXPORT ZanCodecAlias : public QTextCodec
{
public:
    /// Looks the target up once, by name, after registering the alias. A target name that names
    /// no codec, or that the alias itself answers to, leaves the alias without a target: it then
    /// reports MIB -1 and converts everything to empty results.
    ZanCodecAlias(const char* target, QByteArray name, QList<QByteArray> aliases);
    ~ZanCodecAlias() override;

    QByteArray name() const override;
    QList<QByteArray> aliases() const override;
    int mibEnum() const override;

protected:
    QString convertToUnicode(const char* in, int length, QTextCodec::ConverterState* state) const override;
    QByteArray convertFromUnicode(const QChar* in, int length,
                                  QTextCodec::ConverterState* state) const override;

private:
    QByteArray aliasName;
    QList<QByteArray> aliasList;
    QTextCodec* target;
};
