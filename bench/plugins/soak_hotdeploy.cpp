// SPDX-License-Identifier: MIT
// A hot-deploy soak, for the figures of a long run rather than a timing: N deploys (2,000 by
// default) of the benchmark plug-in, alternating its two versions, with "keep-versions" 2 and
// callers on their own threads (4) calling it through its delegate all along. Prints, at the
// start, every 500 deploys and at the end: resident memory, the process's mappings, those of
// deployed files, open files, and the used space of the deployed folder's file system (a
// tmpfs of its own when it can be mounted, as root; otherwise the blocks of the folder's
// files and of its removed files still mapped). Usage:
//     soak_hotdeploy [--unloadable] [--deploys N] [--callers N]
#include <zanbase/ZanContext.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLoader.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The injection target: `main` hands it to `ZanEmitter::inject`, which fills `zanContext` through
// the property. The pointer is set before the caller threads start and they read it without a
// lock, so it must not change until they have ended.
class Host : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanContext* zanContext MEMBER zanContext)

public:
    ZanContext* zanContext = nullptr;
};

// Asks the plug-in for its version through the delegate. The result of `load` is not looked at: a
// call that leaves `value` untouched gives an empty string, which the callers count as a failure
// and the deploy loop takes as "not yet".
QString answer(ZanContext* context)
{
    QVariant value;
    ZanContext::load(context, value);
    return value.toString();
}

// The second field of statm is the resident set in pages: 5000 pages of 4096 bytes give 20000 KiB.
// Returns -1 when the figure can't be read.
qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) / 1024 : -1;
}

// All mappings, and those of files under `folder`.
QPair<int, int> mappings(const QString& folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {-1, -1};
    // The closing slash keeps a sibling whose name merely starts the same, such as "deployed2",
    // from matching.
    const QByteArray needle = QFile::encodeName(folder) + '/';
    int all = 0, deployed = 0;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // The text ends in a newline, so the split leaves an empty last piece that would count as
        // one mapping too many.
        if (line.isEmpty())
            continue;
        ++all;
        if (line.contains(needle))
            ++deployed;
    }
    return {all, deployed};
}

int openFiles()
{
    // QDir::System keeps entries whose links lead to no ordinary file, such as sockets and pipes.
    // The descriptor used for listing may be counted too, so compare rows rather than reading the
    // figure as exact.
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// Used space of the file system at `path` (KiB), or of the folder's files and its removed
// files still mapped, each once.
qint64 usedKiB(const QString& path, bool ownFileSystem)
{
    if (ownFileSystem) {
        struct statvfs fs
        {
        };
        if (statvfs(QFile::encodeName(path).constData(), &fs) != 0)
            return -1;
        // Blocks are counted in units of f_frsize: 300 used blocks of 4096 bytes give 1200 KiB.
        // This covers the whole file system, so with the tmpfs the hot and staging folders are
        // included.
        return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize) / 1024;
    }
    // Keyed by device and inode, because a loaded library usually has several mappings and would
    // otherwise be added once for each.
    QSet<QPair<dev_t, ino_t>> seen;
    qint64 total = 0;
    const auto count = [&](const QByteArray& file) {
        struct stat st
        {
        };
        if (stat(file.constData(), &st) == 0 && !seen.contains({st.st_dev, st.st_ino})) {
            seen.insert({st.st_dev, st.st_ino});
            // st_blocks is in units of 512 bytes whatever the file system's block size: 8 blocks
            // are 4096 bytes, or 4 KiB after the final division.
            total += qint64(st.st_blocks) * 512;
        }
    };
    for (const QString& name : QDir(path).entryList(QDir::Files))
        count(QFile::encodeName(QDir(path).filePath(name)));
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : maps.readAll().split('\n')) {
            // A removed file has no path left to stat, but its address range, the first field of
            // the line, names an entry in map_files that leads to it. An entry that can't be read
            // adds nothing.
            if (line.contains(QFile::encodeName(path) + '/') && line.endsWith("(deleted)"))
                count("/proc/self/map_files/" + line.left(line.indexOf(' ')));
        }
    }
    return total / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool unloadable = arguments.contains(QStringLiteral("--unloadable"));
    const auto number = [&](const char* option, int fallback) {
        const int at = arguments.indexOf(QLatin1String(option));
        // The fallback also serves when the option comes last with no value after it. Text that is
        // no number becomes 0.
        return at > 0 && at + 1 < arguments.size() ? arguments.at(at + 1).toInt() : fallback;
    };
    const int deploys = number("--deploys", 2000);
    const int callerCount = number("--callers", 4);
    const QString plugins[2] = {
        unloadable ? QStringLiteral(BENCH_UNLOADABLE_V1) : QStringLiteral(BENCH_PLUGIN_V1),
        unloadable ? QStringLiteral(BENCH_UNLOADABLE_V2) : QStringLiteral(BENCH_PLUGIN_V2)};

    QTemporaryDir root;
    const QString scratch = root.filePath(QStringLiteral("scratch"));
    QDir(root.path()).mkdir(QStringLiteral("scratch"));
    // Mounted before the folders are made, since a later mount would hide them. When it fails, the
    // same folders are made in the plain temporary directory and `mounted` switches how used space
    // is measured.
    const bool mounted = mount("tmpfs", QFile::encodeName(scratch).constData(), "tmpfs", 0, "size=4g") == 0;
    for (const char* folder : {"deployed", "hot", "staging"})
        QDir(scratch).mkdir(QLatin1String(folder));
    const QString deployed = scratch + QStringLiteral("/deployed");
    // Version 1 is in place before the loader starts, so the first deploy, version 2, is a visible
    // change.
    QFile::copy(plugins[0], deployed + QStringLiteral("/bench.dll"));

    int failures = 0;
    {
        auto emitter = QSharedPointer<ZanDefaultEmitter>::create();
        emitter->install(emitter);
        const QJsonObject loader{{QStringLiteral("deployed"), deployed},
                                 {QStringLiteral("hot-deploy"), QString(scratch + QStringLiteral("/hot"))},
                                 {QStringLiteral("keep-versions"), 2},
                                 {QStringLiteral("load-list"), QJsonArray{QStringLiteral("bench")}}};
        const QJsonObject configuration{{QStringLiteral("loader"), loader}};
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
        ZanEmitter::zanemit(emitter.data(), ZanDefaultLoader::TypeName);
        Host host;
        ZanEmitter::inject(emitter.data(), &host);

        // The threads capture these by reference, so they must outlive every caller; the waits
        // after the deploy loop see to that.
        std::atomic<bool> stop{false};
        std::atomic<qint64> calls{0};
        std::atomic<int> failed{0};
        std::vector<std::unique_ptr<QThread>> callers;
        for (int i = 0; i < callerCount; ++i) {
            callers.emplace_back(QThread::create([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    // Either version is a good answer, so a switch between two calls is no
                    // failure; only an empty answer is.
                    if (answer(host.zanContext).isEmpty())
                        failed.fetch_add(1);
                    calls.fetch_add(1, std::memory_order_relaxed);
                }
            }));
            callers.back()->start();
        }

        std::printf("%s, %d deploys, %d callers, keep-versions 2, used space: %s\n",
                    unloadable ? "UNLOADABLE" : "without UNLOADABLE", deploys, callerCount,
                    mounted ? "tmpfs of its own (statvfs)" : "blocks of held files (no mount)");
        std::printf("%8s %12s %9s %17s %11s %14s\n", "deploys", "resident KiB", "mappings", "deployed mapped",
                    "open files", "used disk KiB");
        const auto row = [&](int done) {
            // The kernel lists resolved paths, so a temporary folder reached through a symbolic
            // link would match nothing without canonicalPath().
            const auto mapped = mappings(QDir(deployed).canonicalPath());
            std::printf("%8d %12lld %9d %17d %11d %14lld\n", done, static_cast<long long>(residentKiB()),
                        mapped.first, mapped.second, openFiles(),
                        static_cast<long long>(usedKiB(deployed, mounted)));
            std::fflush(stdout);
        };
        row(0);
        for (int done = 1; done <= deploys; ++done) {
            // Odd deploys bring v2 and even ones v1, in step with `plugins[done % 2]`. Two equal
            // versions in a row would end the wait below before the new file was served.
            const QString expected = done % 2 ? QStringLiteral("v2") : QStringLiteral("v1");
            // Stamps are to the millisecond: one deploy per millisecond at most.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            while (QDateTime::currentMSecsSinceEpoch() == now)
                QThread::yieldCurrentThread();
            const QString staged = scratch + QStringLiteral("/staging/bench.dll");
            QFile::copy(plugins[done % 2], staged);
            // The rename stays within one file system, so the file appears in the hot folder
            // complete, never half copied. Neither QFile call overwrites, so both names must be
            // free again by the next deploy.
            QFile::rename(staged, scratch + QStringLiteral("/hot/bench.dll"));
            const QDeadlineTimer deadline(10000);
            // `main` never enters exec(), so events of this thread are handled only in these
            // calls.
            while (answer(host.zanContext) != expected && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            if (answer(host.zanContext) != expected) {
                std::printf("deploy %d did not serve\n", done);
                break;
            }
            // 1200 deploys print rows at 500, 1000 and 1200; a total that is a multiple of 500
            // prints its last row once.
            if (done % 500 == 0 || done == deploys) {
                // What is retired is unloaded on this thread's event loop.
                const QDeadlineTimer settle(300);
                while (!settle.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
                row(done);
            }
        }
        stop.store(true);
        // The callers must have ended before the totals are read and before shutdown, as they use
        // the delegate until then.
        for (const auto& caller : callers)
            caller->wait();
        failures = failed.load();
        std::printf("calls %lld, failed %d\n", static_cast<long long>(calls.load()), failures);
        emitter->shutdown();
    }
    // A detaching unmount succeeds even while files there are still in use. It comes before `root`
    // goes out of scope and removes the directory holding the mount point.
    if (mounted)
        umount2(QFile::encodeName(scratch).constData(), MNT_DETACH);
    return failures == 0 ? 0 : 1;
}

#include "soak_hotdeploy.moc"
