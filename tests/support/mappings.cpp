// SPDX-License-Identifier: MIT
#include "mappings.h"

#include <QFile>
#include <QSet>

QStringList mappedFiles(const QString& folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString prefix = folder + QLatin1Char('/');
    const QLatin1String deleted(" (deleted)");
    QSet<QString> seen;
    QStringList files;
    // The path is the sixth field and may hold spaces: everything from its first '/'.
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        QString path = QString::fromLocal8Bit(line.mid(slash));
        if (path.endsWith(deleted))
            path.chop(deleted.size());
        if (path.startsWith(prefix) && !seen.contains(path)) {
            seen.insert(path);
            files.append(path);
        }
    }
    return files;
}
