// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <QList>

#include <sys/stat.h>
#include <unistd.h>

namespace Journal {

bool isStandardError()
{
    const QList<QByteArray> parts = qgetenv("JOURNAL_STREAM").split(':');
    if (parts.size() != 2)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts.at(0).toULongLong(&deviceOk);
    const qulonglong inode = parts.at(1).toULongLong(&inodeOk);
    struct stat status;
    // A stream systemd set up for a process that started this one is not ours: it is ours
    // only when the device and inode are those of our standard error.
    return deviceOk && inodeOk && ::fstat(STDERR_FILENO, &status) == 0 &&
           qulonglong(status.st_dev) == device && qulonglong(status.st_ino) == inode;
}

QByteArray withPriority(QtMsgType type, const QByteArray& text)
{
    QByteArray prefix;
    switch (type) {
    case QtDebugMsg:
        prefix = "<7>";
        break;
    case QtInfoMsg:
        prefix = "<6>";
        break;
    case QtWarningMsg:
        prefix = "<4>";
        break;
    case QtCriticalMsg:
        prefix = "<3>";
        break;
    case QtFatalMsg:
        prefix = "<2>";
        break;
    }
    // Every line of a message that spans several, so none falls back to the default priority.
    QByteArray lines = prefix + text;
    const int last = lines.endsWith('\n') ? lines.size() - 1 : lines.size();
    for (int at = lines.indexOf('\n'); at >= 0 && at < last; at = lines.indexOf('\n', at + 1)) {
        lines.insert(at + 1, prefix);
        at += prefix.size();
    }
    return lines;
}

} // namespace Journal
