// SPDX-License-Identifier: MIT
// Hot deploy of ZanDefaultLoader: watching the hot-deploy folder, moving the plug-in files
// dropped into it into the deployed folder and loading them, and removing old versions.
#include <zanbase/ZanDefaultLoader.h>

#include "zandefaultloader_p.h"
#include "zanelf_p.h"
#include "zanversionorder_p.h"

#include <QPluginLoader>

#include <algorithm>

namespace {
// Files that are not yet complete are looked at again this often (ms)...
constexpr int RetryInterval = 50;
// ...until their plug-in metadata appears, or they have not changed for this long (ms).
constexpr qint64 SettleInterval = 1000;
// A failed move is tried again after FirstMoveRetry (ms), each further failure doubling the
// delay up to LastMoveRetry: a cause that goes away (a folder made again, a name freed) is
// seen within a few seconds without anything else touching the hot-deploy folder.
constexpr int FirstMoveRetry = 100;
constexpr int LastMoveRetry = 3200;
// While the hot-deploy folder is gone it is looked for this often (ms), besides whenever its
// parent folder changes: the parent may be gone too, and then nothing signals.
constexpr int RearmInterval = 1000;

// Drops from `table` the files not among `names`.
template <typename Table> void forgetGone(Table& table, const QStringList& names)
{
    for (auto it = table.begin(); it != table.end();) {
        if (names.contains(it.key()))
            ++it;
        else
            it = table.erase(it);
    }
}

// Whether a plug-in file is whole. An ELF file is whole once it reaches the end of its section
// header table, which the linker writes last: a copy written front to back has then written
// every byte. Its plug-in metadata is not read here (Qt reads it again when the file loads,
// and a complete ELF file that is no plug-in fails that load and is reported like any
// other). Other formats (PE) keep their section table at the start and their metadata in a
// section: for them Qt reads the metadata without loading the file, and the quiet time
// stands. What this guarantees: an ELF plug-in is never moved before every byte up to its
// section headers is written; a writer that appends beyond them, writes out of order into a
// file made full-sized first, or pauses longer than SettleInterval is not detected. A build
// that reads no ELF judges ELF files as other formats, by their metadata: there a plug-in
// whose metadata sits in its first pages (Qt 6) may be taken before it is whole, and its load
// then fails and is reported.
bool whole(const QFileInfo& file)
{
    const qint64 needed = zanElfCompleteSize(file.absoluteFilePath());
    if (needed >= 0)
        return file.size() >= needed;
    return !QPluginLoader(file.absoluteFilePath()).metaData().isEmpty();
}
} // namespace

void ZanDefaultLoader::setUpHotDeploy()
{
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &ZanDefaultLoader::directoryChangedSlot);
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(RetryInterval);
    connect(&retryTimer, &QTimer::timeout, this, [this] {
        QStringList names = waiting.keys();
        names.sort(Qt::CaseInsensitive);
        deploy(names);
    });
    // A removed folder drops out of the watcher and a folder made again at its path is not
    // watched: both watchers' changes, and rearmTimer while the folder is gone, look again.
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &ZanDefaultLoader::rearm);
    connect(&parentWatcher, &QFileSystemWatcher::directoryChanged, this, &ZanDefaultLoader::rearm);
    rearmTimer.setInterval(RearmInterval);
    connect(&rearmTimer, &QTimer::timeout, this, &ZanDefaultLoader::rearm);
    moveTimer.setSingleShot(true);
    connect(&moveTimer, &QTimer::timeout, this, [this] {
        QStringList names;
        for (auto it = failed.cbegin(); it != failed.cend(); ++it) {
            if (it->due.hasExpired())
                names.append(it.key());
        }
        names.sort(Qt::CaseInsensitive);
        deploy(names);
    });
}

// Once the deployed folder is known: watches the hot-deploy folder `name` (resolved as every
// folder of the configuration) and deploys what it already holds.
void ZanDefaultLoader::startHotDeploy(const QString& name)
{
    QDir dir;
    if (!resolve(name, dir))
        return;
    const QString hotDeploy = dir.absolutePath();
    // Watching the deployed folder itself would move every file in it to a new stamped name,
    // again and again, each move changing the folder once more.
    if (QFileInfo(hotDeploy).canonicalFilePath() == QFileInfo(deployedPath).canonicalFilePath())
        return;
    directoryChangedSlot(hotDeploy);
    watcher.addPath(hotDeploy);
    hotDeployPath = hotDeploy;
    rearm();
}

void ZanDefaultLoader::directoryChangedSlot(QString n)
{
    if (namedLogger.loggable(2))
        namedLogger.log(2, QStringLiteral("hot-deploy folder changed: %1").arg(n));
    // QDir's default filter and order, without "." and "..": the name filter drops them anyway,
    // but only after a look at each, which costs more than the rest of the listing.
    const QStringList names =
        QDir(n).entryList(QStringList(QStringLiteral("*.dll")), QDir::AllEntries | QDir::NoDotAndDotDot,
                          QDir::Name | QDir::IgnoreCase);
    if (n != waitingFolder) {
        waiting.clear();
        failed.clear();
        forgetDrops(QStringList());
        waitingFolder = n;
    }
    // Files that waited and are gone (moved or deleted by someone else) wait no longer.
    forgetGone(waiting, names);
    forgetGone(failed, names);
    forgetDrops(names);
    deploy(names);
}

// Moves each named file of waitingFolder into the deployed folder and loads it, in the order
// given. Symbolic links are left alone. A file that cannot be moved stays and is tried again
// on the next change of the folder or when its back-off delay has passed (see failedMove());
// one that is not yet complete waits (see complete()).
void ZanDefaultLoader::deploy(const QStringList& names)
{
    QDir source(waitingFolder);
    const QDir target(deployedPath);
    for (const QString& name : names) {
        const QFileInfo file(source.filePath(name));
        if (file.isSymLink())
            continue;
        if (!file.exists()) {
            waiting.remove(name);
            failed.remove(name);
            continue;
        }
        if (!complete(name, file) || refusedDrop(name, file))
            continue;
        const QString moved = deployedName(file);
        const QString to = target.filePath(moved);
        if (!moveWithSignature(source, name, to)) {
            failedMove(name, source.filePath(name), to);
            continue;
        }
        recovered(name, source.filePath(name), to);
        const QString base = QFileInfo(moved).completeBaseName();
        if (load0(base))
            removeOldVersions(base);
    }
    if (!waiting.isEmpty())
        retryTimer.start();
    scheduleMoves();
}

// The name a dropped file is moved under: its own when it is a plain name ("NAME.dll") not
// yet in the deployed folder, otherwise a stamped one. A dotted name kept as it came would
// carry no stamp to order it by, and so is stamped too. A stamp comes after every stamp of the
// family even when the clock does not (set back, or two deploys in one millisecond), so the
// family's files always order as they were deployed.
QString ZanDefaultLoader::deployedName(const QFileInfo& file)
{
    const QString name = file.fileName();
    const QString family = basen(name);
    if (file.completeBaseName() == family && !QDir(deployedPath).exists(name))
        return name;
    const QStringList present = familyFiles(family);
    qint64 at = utcClock();
    for (const QString& other : present) {
        qint64 stamped = 0;
        if (zanVersionStampTime(other, &stamped))
            at = qMax(at, stamped + 1);
    }
    return QStringLiteral("%1.%2.%3").arg(file.completeBaseName(), zanVersionStamp(at), file.suffix());
}

// The family's files in the deployed folder, plain and stamped, symbolic links too. The name
// filters match without regard to case on some systems; the family is exact.
QStringList ZanDefaultLoader::familyFiles(const QString& family) const
{
    QStringList files =
        QDir(deployedPath)
            .entryList(QStringList{family + QLatin1String(".dll"), family + QLatin1String(".*.dll")},
                       QDir::Files | QDir::System);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&family](const QString& file) { return basen(file) != family; }),
                files.end());
    return files;
}

// Whether a file dropped into the hot-deploy folder may be moved now. A copying tool writes
// a file in chunks and the folder signals only when the file appears, so a file may be
// looked at half-written. A plug-in is taken at once when it is whole (see whole()). Any
// other file waits: it is looked at again every RetryInterval until it is whole, or until
// its size and modification time have not changed for SettleInterval (a truncated plug-in,
// or a file that is no plug-in at all); it is then handled like any other file, moved, and
// reported by its library set when it does not load. So a plug-in copied in slowly is moved
// once, complete, right after its last write, unless its writer pauses longer than
// SettleInterval.
bool ZanDefaultLoader::complete(const QString& name, const QFileInfo& file)
{
    if (!file.isFile() || whole(file)) {
        waiting.remove(name);
        return true;
    }
    Waiting& entry = waiting[name];
    const QDateTime modified = file.lastModified();
    if (!entry.unchanged.isValid() || entry.size != file.size() || entry.modified != modified) {
        entry.size = file.size();
        entry.modified = modified;
        entry.unchanged.start();
        return false;
    }
    if (entry.unchanged.elapsed() < SettleInterval)
        return false;
    waiting.remove(name);
    return true;
}

// Once the stamped version `current` of a family has taken over, removes the family's older
// stamped files beyond the keepVersions newest from the deployed folder, in the order they
// load in (zanDeployOrder). The plain file, the file loaded now, other families' files and
// symbolic links (and whatever they point at) stay; a version still held by someone keeps
// running from its removed file, which the system frees once it is unloaded.
void ZanDefaultLoader::removeOldVersions(const QString& current)
{
    // Read once: a reload may change it meanwhile.
    const int keep = keepVersions;
    if (keep < 0)
        return;
    const QString family = basen(current);
    const QDir deployed(deployedPath);
    QStringList stamped;
    const QStringList files = familyFiles(family);
    for (const QString& file : files) {
        if (undecorate(file) != family && !QFileInfo(deployed.filePath(file)).isSymLink())
            stamped.append(file);
    }
    stamped = zanDeployOrder(stamped);
    int index = -1;
    for (int i = 0; i < stamped.size() && index < 0; ++i) {
        if (undecorate(stamped.at(i)) == current)
            index = i;
    }
    // Only versions older than the current one go; the current one counts among those kept.
    const int older = index < 0 ? 0 : index;
    const int keptOlder = qMax(0, keep - 1);
    for (int i = 0; i < older - keptOlder; ++i) {
        const QString path = deployed.filePath(stamped.at(i));
        QFile::remove(zanSignatureFile(path));
        if (QFile::remove(path))
            namedLogger.log(2, QStringLiteral("removed old version: %1").arg(path));
        else
            report(QStringLiteral("failed to remove old version: %1").arg(path));
    }
}

// Looks at the hot-deploy folder after a change of it or of its parent, and while it is gone on
// rearmTimer. A removed folder drops out of the watcher, and one made again at the same path is
// a new folder that nothing watches: it is added again, and what it holds is deployed.
void ZanDefaultLoader::rearm()
{
    if (hotDeployPath.isEmpty())
        return;
    const QString parent = QFileInfo(hotDeployPath).absolutePath();
    if (!parentWatcher.directories().contains(parent) && QFileInfo(parent).isDir())
        parentWatcher.addPath(parent);
    const QFileInfo folder(hotDeployPath);
    if (!folder.isDir()) {
        if (!hotDeployGone) {
            hotDeployGone = true;
            report(QStringLiteral("hot-deploy folder gone: %1").arg(hotDeployPath));
        }
        // Not restarted by each change of the parent, which looks on its own.
        if (!rearmTimer.isActive())
            rearmTimer.start();
        return;
    }
    // Still watched: either all is well, or the removal has not been signalled yet.
    if (watcher.directories().contains(hotDeployPath))
        return;
    // The folder came back as (a link to) the deployed folder: see startHotDeploy.
    if (folder.canonicalFilePath() == QFileInfo(deployedPath).canonicalFilePath() ||
        !watcher.addPath(hotDeployPath)) {
        if (!rearmTimer.isActive())
            rearmTimer.start();
        return;
    }
    rearmTimer.stop();
    // Removed and made again before either was seen: it was gone all the same.
    if (!hotDeployGone)
        report(QStringLiteral("hot-deploy folder gone: %1").arg(hotDeployPath));
    hotDeployGone = false;
    report(QStringLiteral("hot-deploy folder back: %1").arg(hotDeployPath));
    directoryChangedSlot(hotDeployPath);
}

void ZanDefaultLoader::recovered(const QString& name, const QString& from, const QString& to)
{
    const auto found = failed.constFind(name);
    if (found == failed.constEnd())
        return;
    report(QStringLiteral("renamed %1 to %2 after %3 failed attempts").arg(from, to).arg(found->attempts));
    failed.erase(found);
}

// Reports the first failure of a file only: until it moves or is gone, it is tried again with a
// doubling delay, and the same failure is not reported again.
void ZanDefaultLoader::failedMove(const QString& name, const QString& from, const QString& to)
{
    Failed& entry = failed[name];
    if (entry.attempts == 0) {
        report(QStringLiteral("failed to rename %1 to %2").arg(from, to));
        entry.delay = FirstMoveRetry;
    } else {
        entry.delay = qMin(entry.delay * 2, LastMoveRetry);
    }
    ++entry.attempts;
    entry.due = QDeadlineTimer(entry.delay);
}

void ZanDefaultLoader::scheduleMoves()
{
    if (failed.isEmpty()) {
        moveTimer.stop();
        return;
    }
    qint64 next = LastMoveRetry;
    for (const Failed& entry : qAsConst(failed))
        next = qMin(next, entry.due.remainingTime());
    moveTimer.start(int(qMax<qint64>(0, next)));
}
