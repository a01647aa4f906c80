// SPDX-License-Identifier: MIT
#include "namedline.h"

#include <QRegularExpression>

// Matches one captured message against the named-line pattern and splits it into its three fields;
// with a null line it only answers whether the message matches.
bool parseNamedLine(const QString& message, NamedLine* line, const QString& name)
{
    static const QRegularExpression named(
        QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[([^]]+)\\] "
                       "\\[([0-9a-f]+)\\] (.*)$"));
    const QRegularExpressionMatch match = named.match(message);
    if (!match.hasMatch() || (!name.isEmpty() && match.captured(1) != name))
        return false;
    // Base 16: captured bits "1f" become 31.
    if (line)
        *line = NamedLine{match.captured(1), match.captured(2).toInt(nullptr, 16), match.captured(3)};
    return true;
}
