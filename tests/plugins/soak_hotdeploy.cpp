// SPDX-License-Identifier: MIT
// A hot-deploy soak, for the figures of a long run rather than a test: N deploys (2,000 by
// default) of the stress test's plug-in with "keep-versions" 2, while callers on their own
// threads (4) call it through its delegate and through the bus all along. Prints, at the
// start, every 500 deploys and at the end: resident memory, the process's mappings, those of
// deployed files, open files, and the used space of the deployed folder's file system (a tmpfs
// of its own when it can be mounted, as root; otherwise the blocks of the folder's files and of
// its removed files still mapped). Exits 1 when a call failed or a deploy did not serve. Usage:
//     soak_hotdeploy [--unloadable] [--deploys N] [--callers N]
#include "support/mappings.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultLoader.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace {
qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) / 1024 : -1;
}

int allMappings()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) ? int(maps.readAll().count('\n')) : -1;
}

int deployedMappings(const QString& folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    const QByteArray needle = QFile::encodeName(folder) + '/';
    return maps.open(QIODevice::ReadOnly) ? int(maps.readAll().count(needle)) : -1;
}

int openFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

int generation(ZanContext* context)
{
    QVariant value;
    return ZanContext::load(context, value) && value.isValid() ? value.toInt() : -1;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool unloadable = arguments.contains(QStringLiteral("--unloadable"));
    const auto number = [&](const char* option, int fallback) {
        const int at = arguments.indexOf(QLatin1String(option));
        return at > 0 && at + 1 < arguments.size() ? arguments.at(at + 1).toInt() : fallback;
    };
    const int deploys = number("--deploys", 2000);
    const int callerCount = number("--callers", 4);
    const QString plugin = unloadable ? QStringLiteral(STRESSED_UNLOADABLE) : QStringLiteral(STRESSED_PLUGIN);

    QTemporaryDir root;
    const QString scratch = root.filePath(QStringLiteral("scratch"));
    QDir(root.path()).mkdir(QStringLiteral("scratch"));
    const bool mounted = mount("tmpfs", QFile::encodeName(scratch).constData(), "tmpfs", 0, "size=4g") == 0;
    for (const char* folder : {"deployed", "hot", "staging"})
        QDir(scratch).mkdir(QLatin1String(folder));
    const QString deployed = QDir(scratch + QStringLiteral("/deployed")).canonicalPath();
    QFile::copy(plugin, deployed + QStringLiteral("/stressed.dll"));

    bool sound = true;
    {
        Wiring wiring;
        const QJsonObject loader{{QStringLiteral("deployed"), deployed},
                                 {QStringLiteral("hot-deploy"), QString(scratch + QStringLiteral("/hot"))},
                                 {QStringLiteral("keep-versions"), 2},
                                 {QStringLiteral("load-list"), QJsonArray{QStringLiteral("stressed")}}};
        wiring.makeConfig(QJsonObject{{QStringLiteral("loader"), loader}});
        wiring.make(ZanDefaultDbus::TypeName);
        wiring.make(ZanDefaultLoader::TypeName);
        wiring.inject();
        ServiceClient& client = wiring.client;

        std::atomic<bool> stop{false};
        std::atomic<qint64> calls{0};
        std::atomic<qint64> failed{0};
        std::vector<std::unique_ptr<QThread>> callers;
        for (int i = 0; i < callerCount; ++i) {
            callers.emplace_back(QThread::create([&] {
                const QUrl url(QStringLiteral("//stressed/call"));
                while (!stop.load(std::memory_order_relaxed)) {
                    QJsonObject request, reply;
                    if (generation(client.context) < 0 ||
                        !ZanDbus::invoke(client.dbus, url, &request, &reply))
                        failed.fetch_add(1);
                    calls.fetch_add(2, std::memory_order_relaxed);
                }
            }));
            callers.back()->start();
        }

        std::printf("%s, %d deploys, %d callers, keep-versions 2, used disk: %s\n",
                    unloadable ? "UNLOADABLE" : "without UNLOADABLE", deploys, callerCount,
                    mounted ? "tmpfs of its own (statvfs)" : "blocks of the files held (no mount)");
        std::printf("%8s %12s %9s %17s %11s %14s\n", "deploys", "resident KiB", "mappings", "deployed mapped",
                    "open files", "used disk KiB");
        const auto row = [&](int done) {
            const qint64 used = mounted ? usedBytes(scratch) : heldBytes(deployed);
            std::printf("%8d %12lld %9d %17d %11d %14lld\n", done, static_cast<long long>(residentKiB()),
                        allMappings(), deployedMappings(deployed), openFiles(),
                        static_cast<long long>(used / 1024));
            std::fflush(stdout);
        };
        row(0);
        for (int done = 1; done <= deploys && sound; ++done) {
            // Stamps are to the millisecond: one deploy per millisecond at most.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            while (QDateTime::currentMSecsSinceEpoch() == now)
                QThread::yieldCurrentThread();
            const QString staged = scratch + QStringLiteral("/staging/stressed.dll");
            QFile::copy(plugin, staged);
            QFile::rename(staged, scratch + QStringLiteral("/hot/stressed.dll"));
            const QDeadlineTimer deadline(10000);
            while (generation(client.context) != done && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            if (generation(client.context) != done) {
                std::printf("deploy %d did not serve\n", done);
                sound = false;
            }
            if (done % 500 == 0 || done == deploys) {
                // What is retired is unloaded by this thread's event loop.
                const QDeadlineTimer settle(300);
                while (!settle.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
                row(done);
            }
        }
        stop.store(true);
        for (const auto& caller : callers)
            caller->wait();
        std::printf("calls %lld, failed %lld\n", static_cast<long long>(calls.load()),
                    static_cast<long long>(failed.load()));
        sound = sound && failed.load() == 0;
    }
    if (mounted)
        umount2(QFile::encodeName(scratch).constData(), MNT_DETACH);
    return sound ? 0 : 1;
}
