// SPDX-License-Identifier: MIT
#pragma once

// What the default logger writes for a named logger: "[dd.MM.yyyy hh:mm:ss.zzz] [NAME] [BITS]
// TEXT", BITS in hexadecimal. Tests read captured messages back through this one parser.
#include <QString>

struct NamedLine
{
    QString name;
    int bits = -1;
    QString text;
};

// True, with `line` filled in, when `message` is a named line (of `name`, when one is given).
bool parseNamedLine(const QString& message, NamedLine* line, const QString& name = QString());
