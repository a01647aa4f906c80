// SPDX-License-Identifier: MIT
#include "zanprocess_p.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace {

// The value of the line "Name:" of /proc/self/status, in its own unit; -1 when it is missing.
qint64 statusField(const QByteArray& status, const QByteArray& name)
{
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith(name))
            continue;
        bool ok = false;
        const qint64 value = line.mid(name.size()).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? value : -1;
    }
    return -1;
}

} // namespace

ZanProcessFigures zanProcessFigures()
{
    ZanProcessFigures figures;
    QFile statusFile(QStringLiteral("/proc/self/status"));
    if (statusFile.open(QIODevice::ReadOnly)) {
        // procfs files have no size: read to the end.
        const QByteArray status = statusFile.readAll();
        const qint64 residentKib = statusField(status, "VmRSS:");
        figures.residentBytes = residentKib < 0 ? -1 : residentKib * 1024;
        figures.threads = statusField(status, "Threads:");
    }
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    if (descriptors.exists()) {
        // The listing's own descriptor is among them while it is read.
        const qint64 listed =
            descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
        figures.openFiles = listed > 0 ? listed - 1 : 0;
    }
    return figures;
}
