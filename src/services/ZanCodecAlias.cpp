// SPDX-License-Identifier: MIT
#include <zanbase/ZanCodecAlias.h>

ZanCodecAlias::ZanCodecAlias(const char* target, QByteArray name, QList<QByteArray> aliases)
    : aliasName(std::move(name))
    , aliasList(std::move(aliases))
    , target(nullptr)
{
    // The alias is registered by now, so the lookup may find the alias itself; forwarding to
    // itself would never end, so that counts as no target.
    QTextCodec* found = QTextCodec::codecForName(target);
    this->target = found == this ? nullptr : found;
}

ZanCodecAlias::~ZanCodecAlias() = default;

QByteArray ZanCodecAlias::name() const
{
    return aliasName;
}

QList<QByteArray> ZanCodecAlias::aliases() const
{
    return aliasList;
}

int ZanCodecAlias::mibEnum() const
{
    return target ? target->mibEnum() : -1;
}

QString ZanCodecAlias::convertToUnicode(const char* in, int length, QTextCodec::ConverterState* state) const
{
    return target ? target->toUnicode(in, length, state) : QString();
}

QByteArray ZanCodecAlias::convertFromUnicode(const QChar* in, int length,
                                             QTextCodec::ConverterState* state) const
{
    return target ? target->fromUnicode(in, length, state) : QByteArray();
}
