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
 *
 * @code
 * new ZanCodecAlias("ISO-8859-1", "latin-legacy", {"x-latin-legacy"}); // Qt's registry owns it
 * QTextCodec* codec = QTextCodec::codecForName("latin-legacy");
 * @endcode
 */
class ZANBASE_EXPORT ZanCodecAlias : public QTextCodec
{
public:
    /**
     * Looks the target up once, by name, after registering the alias. A target name that names
     * no codec, or that the alias itself answers to, leaves the alias without a target: it then
     * reports MIB -1 and converts everything to empty results.
     */
    ZanCodecAlias(const char* target, QByteArray name, QList<QByteArray> aliases);
    /** Called by Qt's codec registry only, when the application ends. */
    ~ZanCodecAlias() override;

    /** The alias's own name. */
    QByteArray name() const override;
    /** The further names the alias answers to. */
    QList<QByteArray> aliases() const override;
    /** The target's MIB number; -1 without a target. */
    int mibEnum() const override;

protected:
    /** The target's conversion, with @p state passed on; empty without a target. */
    QString convertToUnicode(const char* in, int length, QTextCodec::ConverterState* state) const override;
    /** The target's conversion, with @p state passed on; empty without a target. */
    QByteArray convertFromUnicode(const QChar* in, int length,
                                  QTextCodec::ConverterState* state) const override;

private:
    QByteArray aliasName;
    QList<QByteArray> aliasList;
    QTextCodec* target;
};
