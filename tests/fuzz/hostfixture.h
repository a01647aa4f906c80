// SPDX-License-Identifier: MIT
#pragma once

// The configuration the host targets wire their host with: the greeter plug-in loaded from
// the scratch folder's "deployed" folder, hot deploy watching its "hot-deploy" folder.

#include "fuzzsupport.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zanfuzz {

inline QJsonObject greeterHostConfiguration(const QString& base)
{
    return confineConfiguration(
        QJsonObject{{QStringLiteral("loader"),
                     QJsonObject{{QStringLiteral("deployed"), QStringLiteral("deployed")},
                                 {QStringLiteral("hot-deploy"), QStringLiteral("hot-deploy")},
                                 {QStringLiteral("load-list"), QJsonArray{QStringLiteral("greeter")}}}}},
        base);
}

/// The number of request lines in `input` that get an answer: those that are not blank.
/// With `lastNeedsNewline`, a last line without its newline does not count.
inline int requestLines(const QByteArray& input, bool lastNeedsNewline)
{
    QList<QByteArray> lines = input.split('\n');
    if (lastNeedsNewline)
        lines.removeLast();
    int count = 0;
    for (const QByteArray& line : qAsConst(lines))
        count += line.trimmed().isEmpty() ? 0 : 1;
    return count;
}

} // namespace zanfuzz
