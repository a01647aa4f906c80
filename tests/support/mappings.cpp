// SPDX-License-Identifier: MIT
#include "mappings.h"

#include <QDir>
#include <QFile>
#include <QPair>
#include <QSet>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {
// Gives one entry for each mapping; the empty entry after the final newline holds no slash, so
// both callers skip it. An unreadable file gives no entries.
QList<QByteArray> mapLines()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    return maps.readAll().split('\n');
}
} // namespace

QStringList mappedFiles(const QString& folder)
{
    // The added slash keeps /tmp/ab/x out of the answer for /tmp/a.
    const QString prefix = folder + QLatin1Char('/');
    const QLatin1String deleted(" (deleted)");
    QSet<QString> seen;
    QStringList files;
    // The path is the sixth field and may hold spaces: everything from its first '/'.
    for (const QByteArray& line : mapLines()) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        QString path = QFile::decodeName(line.mid(slash));
        if (path.endsWith(deleted))
            path.chop(deleted.size());
        // A library is usually mapped in several pieces, one line each.
        if (path.startsWith(prefix) && !seen.contains(path)) {
            seen.insert(path);
            files.append(path);
        }
    }
    return files;
}

qint64 usedBytes(const QString& path)
{
    struct statvfs fs
    {
    };
    if (statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return -1;
    // Blocks are counted in units of f_frsize: 1000 blocks with 400 free at 4096 give 2457600.
    return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
}

qint64 heldBytes(const QString& folder)
{
    QSet<QPair<dev_t, ino_t>> seen;
    qint64 total = 0;
    qint64 largest = 0;
    const auto count = [&](const QByteArray& path) {
        struct stat file = {};
        if (stat(path.constData(), &file) != 0)
            return false;
        // Device and inode identify a file, so hard links and repeated mappings add nothing.
        if (!seen.contains({file.st_dev, file.st_ino})) {
            seen.insert({file.st_dev, file.st_ino});
            total += qint64(file.st_blocks) * 512;
            largest = qMax(largest, qint64(file.st_blocks) * 512);
        }
        return true;
    };
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files))
        count(QFile::encodeName(dir.filePath(name)));
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    QSet<QByteArray> unreadable;
    for (const QByteArray& line : mapLines()) {
        // The address range that opens the line is also the entry's name in map_files.
        if (line.contains(prefix) && line.endsWith("(deleted)") &&
            !count("/proc/self/map_files/" + line.left(line.indexOf(' '))))
            unreadable.insert(line.mid(line.indexOf('/')));
    }
    // The set holds each path once. Files of 8192 and 4096 bytes plus two unreadable ones give
    // 12288 + 2 * 8192 = 28672.
    return total + largest * unreadable.size();
}
