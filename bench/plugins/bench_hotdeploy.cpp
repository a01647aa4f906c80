// SPDX-License-Identifier: MIT
// Hot deploy of a complete plug-in file: the time from its rename into the watched folder
// until its new version serves calls through the delegate users already hold, including the
// check that decides the file is complete. Its floor, in the same run, is what any hot
// deploy does at the least: the folder watcher's signal, then listing the folder, moving the
// file and loading it with QPluginLoader (root object made). Beside them the bare parts: the
// watcher's signal and the completeness check alone. Old versions' files are removed after
// each deploy. Plug-in libraries stay mapped after their unload (the library set loads them
// so), so the mappings of deployed files are reported after the first swap and at the end:
// they grow by one library per deploy, and by nothing else. The same deploy of a plug-in
// declared unloadable (BM_HotDeployUntilServingUnloaded) unmaps each retired file, so its
// mappings stay those of the serving version; the unload is queued on the loader's thread as
// the new version binds and may run in the event-loop pass that deploys, before the wait sees
// the new version, so its time may be counted. A last benchmark writes a plug-in
// into the folder in chunks over a second and reports how many times it was deployed and
// how long after its last write. BM_HotDeployUntilServingVerified is the first deploy with
// signatures required: each version's signature (made by the signing tool before the run) is
// dropped just before the file and verified as the file loads.
#include "../../tests/plugins/minisigner.h"

#include <zanbase/ZanContext.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLoader.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

class Host : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanContext* zanContext MEMBER zanContext)

public:
    ZanContext* zanContext = nullptr;
};

// Lets the event loop run for `ms` without measuring anything.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done()` holds; false after 5 s.
template <class F> bool waitFor(F done)
{
    const QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

void reportLatencies(benchmark::State& state, std::vector<double> latencies)
{
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
    state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10] * 1e3;
    state.counters["max_ms"] = latencies.back() * 1e3;
}

// How many mappings of files under `folder` the process has (a library maps several).
int mappedFrom(const QString& folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray all = maps.readAll();
    const QByteArray needle = folder.toLocal8Bit() + '/';
    int count = 0;
    for (int at = all.indexOf(needle); at >= 0; at = all.indexOf(needle, at + 1))
        ++count;
    return count;
}

// Ten repetitions of 20 deploys: the table takes the median of their means.
void deploys(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(20)->Repetitions(10)->Unit(benchmark::kMillisecond);
}

// Counts the changes `watcher` signals of its folders.
void countChanges(QFileSystemWatcher& watcher, int& count)
{
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [&count] { ++count; });
}

const QString& plugin(int version, bool unloadable = false)
{
    static const QString v1 = QStringLiteral(BENCH_PLUGIN_V1);
    static const QString v2 = QStringLiteral(BENCH_PLUGIN_V2);
    static const QString unloadableV1 = QStringLiteral(BENCH_UNLOADABLE_V1);
    static const QString unloadableV2 = QStringLiteral(BENCH_UNLOADABLE_V2);
    if (unloadable)
        return version == 1 ? unloadableV1 : unloadableV2;
    return version == 1 ? v1 : v2;
}

// A wired host: emitter, configuration, loader hot-deploying from root/hot into root/deployed.
struct Deployment
{
    QTemporaryDir root;
    QSharedPointer<ZanDefaultEmitter> emitter = QSharedPointer<ZanDefaultEmitter>::create();
    Host host;
    QStringList libraryPaths = QCoreApplication::libraryPaths();
    // Whether the versions deployed are those declared unloadable, and signed.
    bool unloadable;
    bool verified;

    explicit Deployment(bool unloadable = false, bool verified = false)
        : unloadable(unloadable)
        , verified(verified)
    {
        for (const char* folder : {"deployed", "hot", "staging", "signed"})
            QDir(root.path()).mkdir(QLatin1String(folder));
        emitter->install(emitter);
        QJsonObject configuration{
            {QStringLiteral("loader"), QJsonObject{{QStringLiteral("deployed"), path("deployed")},
                                                   {QStringLiteral("hot-deploy"), path("hot")}}}};
        if (verified)
            configuration.insert(QStringLiteral("trust"), signBoth());
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
        ZanEmitter::zanemit(emitter.data(), ZanDefaultLoader::TypeName);
    }
    ~Deployment()
    {
        emitter->shutdown();
        QCoreApplication::setLibraryPaths(libraryPaths);
    }
    QString path(const char* name) const { return root.filePath(QLatin1String(name)); }
    QString answer()
    {
        QVariant value;
        ZanContext::load(host.zanContext, value);
        return value.toString();
    }
    // Copies of both versions signed with a new key; the "trust" section requiring it.
    QJsonObject signBoth()
    {
        const Minisigner signing(path("signed"));
        const QString key = signing.makeKey(QStringLiteral("bench"));
        for (int version : {1, 2}) {
            const QString copy = signedCopy(version);
            if (!QFile::copy(plugin(version, unloadable), copy) ||
                !signing.sign(QStringLiteral("bench"), copy))
                return QJsonObject();
        }
        return QJsonObject{{QStringLiteral("keys"), QJsonArray{key}},
                           {QStringLiteral("require-signature"), true}};
    }
    QString signedCopy(int version) const { return path("signed") + QStringLiteral("/v%1.dll").arg(version); }
    // Stages the version (and, when verified, drops its signature into the hot-deploy folder).
    bool stage(int version, const QString& name)
    {
        const QString staged = path("staging") + QLatin1Char('/') + name;
        QFile::remove(staged);
        if (!verified)
            return QFile::copy(plugin(version, unloadable), staged);
        const QString signature = path("hot") + QLatin1Char('/') + name + QLatin1String(".minisig");
        QFile::remove(signature);
        return QFile::copy(signedCopy(version), staged) &&
               QFile::copy(signedCopy(version) + QLatin1String(".minisig"), signature);
    }
    // Removes the deployed files but `current` (the serving version; its library stays mapped)
    // and the first version's plain-named file, whose name tells the loader to stamp the
    // next versions.
    void removeAllBut(const QString& current)
    {
        QDir deployed(path("deployed"));
        for (const QString& file : deployed.entryList(QDir::Files)) {
            if (deployed.filePath(file) != current && file != QLatin1String("bench.dll"))
                deployed.remove(file);
        }
    }
    // The deployed file the serving version was loaded from.
    QString servingFile() const
    {
        QDir deployed(path("deployed"));
        QStringList files = deployed.entryList(QDir::Files, QDir::Name);
        // The newest stamped file (stamps sort in the order they were made), else the first.
        const QStringList stamped = files.filter(QRegularExpression(QStringLiteral("^bench\\.\\d")));
        if (!stamped.isEmpty())
            return deployed.filePath(stamped.last());
        return files.isEmpty() ? QString() : deployed.filePath(files.first());
    }
    bool dropStaged(const QString& name)
    {
        return QFile::rename(path("staging") + QLatin1Char('/') + name,
                             path("hot") + QLatin1Char('/') + name);
    }
};

void hotDeployUntilServing(benchmark::State& state, bool unloadable, bool verified = false)
{
    if (verified && Minisigner::tool().isEmpty()) {
        state.SkipWithError("the signing tool minisign is not installed");
        return;
    }
    Deployment deployment(unloadable, verified);
    const QString name = QStringLiteral("bench.dll");
    if (!deployment.stage(1, name) || !deployment.dropStaged(name) ||
        !waitFor([&] { return QFile::exists(deployment.path("deployed/bench.dll")); })) {
        state.SkipWithError("first deployment failed");
        return;
    }
    ZanEmitter::inject(deployment.emitter.data(), &deployment.host);
    if (deployment.answer() != QLatin1String("v1")) {
        state.SkipWithError("first version does not serve");
        return;
    }
    // The mappings of deployed files after the first swap; no later swap should add to them.
    int mappedOnce = -1;
    int mapped = 0;
    std::vector<double> latencies;
    int version = 1;
    for (auto _ : state) {
        version = 3 - version;
        const QString expected = version == 1 ? QStringLiteral("v1") : QStringLiteral("v2");
        if (!deployment.stage(version, name)) {
            state.SkipWithError("staging failed");
            break;
        }
        QElapsedTimer timer;
        timer.start();
        deployment.dropStaged(name);
        if (!waitFor([&] { return deployment.answer() == expected; })) {
            state.SkipWithError("new version did not serve");
            break;
        }
        const double elapsed = seconds(timer);
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed);
        // Unloading the old version and the watcher's report of the move happen here, and a
        // new stamp is a millisecond later. Then only the serving version may stay, in its
        // file and mapped.
        settle(5);
        deployment.removeAllBut(deployment.servingFile());
        const int now = mappedFrom(deployment.path("deployed"));
        if (mappedOnce < 0)
            mappedOnce = now;
        mapped = now;
    }
    // Mappings of deployed files after the first swap and at the end (unloaded libraries stay
    // mapped, unless declared unloadable).
    state.counters["mapped_after_first"] = mappedOnce;
    state.counters["mapped_at_end"] = mapped;
    reportLatencies(state, latencies);
}

void BM_HotDeployUntilServing(benchmark::State& state)
{
    hotDeployUntilServing(state, false);
}
BENCHMARK(BM_HotDeployUntilServing)->Apply(deploys);

// The same with each retired version's file unmapped (after the new one serves).
void BM_HotDeployUntilServingUnloaded(benchmark::State& state)
{
    hotDeployUntilServing(state, true);
}
BENCHMARK(BM_HotDeployUntilServingUnloaded)->Apply(deploys);

// The first with signatures required: each version verified as it loads.
void BM_HotDeployUntilServingVerified(benchmark::State& state)
{
    hotDeployUntilServing(state, false, true);
}
BENCHMARK(BM_HotDeployUntilServingVerified)->Apply(deploys);

// The floor of a hot deploy: the watcher's signal for a file renamed into the folder, then
// what the loader does at the least: list the folder, move the file out under a new name and
// load it with QPluginLoader (root object made). The library is unloaded and its file
// removed after each iteration.
void BM_WatchListMoveLoad(benchmark::State& state)
{
    QTemporaryDir root;
    for (const char* folder : {"deployed", "hot", "staging"})
        QDir(root.path()).mkdir(QLatin1String(folder));
    QDir hot(root.filePath(QStringLiteral("hot")));
    const QDir deployed(root.filePath(QStringLiteral("deployed")));
    const QString staged = root.filePath(QStringLiteral("staging/bench.dll"));
    QFileSystemWatcher watcher(QStringList(hot.path()));
    int signals_ = 0;
    countChanges(watcher, signals_);
    std::vector<double> latencies;
    int n = 0;
    for (auto _ : state) {
        QFile::copy(plugin(1 + n % 2), staged);
        const QString moved = deployed.filePath(QStringLiteral("bench.%1.dll").arg(++n));
        const int before = signals_;
        QElapsedTimer timer;
        timer.start();
        QFile::rename(staged, hot.filePath(QStringLiteral("bench.dll")));
        if (!waitFor([&] { return signals_ > before; })) {
            state.SkipWithError("no signal");
            break;
        }
        const QStringList names =
            hot.entryList(QStringList(QStringLiteral("*.dll")), QDir::AllEntries | QDir::NoDotAndDotDot,
                          QDir::Name | QDir::IgnoreCase);
        hot.rename(names.first(), moved);
        QPluginLoader loader(moved);
        QObject* instance = loader.instance();
        const double elapsed = seconds(timer);
        if (!instance) {
            state.SkipWithError("load failed");
            break;
        }
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed);
        loader.unload();
        QFile::remove(moved);
        // The watcher's report of the move, as in the measured deploy.
        settle(5);
    }
    reportLatencies(state, latencies);
}
BENCHMARK(BM_WatchListMoveLoad)->Apply(deploys);

void BM_WatcherSignal(benchmark::State& state)
{
    QTemporaryDir root;
    QDir(root.path()).mkdir(QStringLiteral("watched"));
    const QString outside = root.filePath(QStringLiteral("file.dll"));
    const QString inside = root.filePath(QStringLiteral("watched/file.dll"));
    QFile file(outside);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    file.close();
    QFileSystemWatcher watcher(QStringList(root.filePath(QStringLiteral("watched"))));
    int signals_ = 0;
    countChanges(watcher, signals_);
    std::vector<double> latencies;
    for (auto _ : state) {
        const int before = signals_;
        QElapsedTimer timer;
        timer.start();
        QFile::rename(outside, inside);
        if (!waitFor([&] { return signals_ > before; })) {
            state.SkipWithError("no signal");
            break;
        }
        const double elapsed = seconds(timer);
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed);
        QFile::rename(inside, outside);
        settle(2);
    }
    reportLatencies(state, latencies);
}
BENCHMARK(BM_WatcherSignal)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The completeness check alone: reading a complete plug-in's metadata without loading it.
void BM_CompletenessCheck(benchmark::State& state)
{
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("check.dll"));
    QFile::copy(plugin(1), file);
    for (auto _ : state)
        benchmark::DoNotOptimize(QPluginLoader(file).metaData().isEmpty());
}
BENCHMARK(BM_CompletenessCheck)->Unit(benchmark::kMicrosecond);

// A plug-in written into the hot-deploy folder in five chunks over about a second: it must be
// deployed once, complete, after its last write. Reports the deployments seen and the time
// from the last write until the new version serves.
void BM_ChunkedWriteDeploy(benchmark::State& state)
{
    Deployment deployment;
    QFile source(plugin(2));
    source.open(QIODevice::ReadOnly);
    const QByteArray content = source.readAll();
    for (auto _ : state) {
        ZanEmitter::inject(deployment.emitter.data(), &deployment.host);
        QFile out(deployment.path("hot/chunked.dll"));
        out.open(QIODevice::WriteOnly);
        const auto chunk = content.size() / 5 + 1; // int on Qt 5, qsizetype on Qt 6
        bool early = false;
        QElapsedTimer timer;
        for (int i = 0; i < 5; ++i) {
            if (i > 0)
                settle(250);
            early = early || QFile::exists(deployment.path("deployed/chunked.dll"));
            out.write(content.mid(i * chunk, chunk));
            out.flush();
            timer.start();
        }
        out.close();
        if (!waitFor([&] { return QFile::exists(deployment.path("deployed/chunked.dll")); })) {
            state.SkipWithError("never deployed");
            break;
        }
        ZanEmitter::inject(deployment.emitter.data(), &deployment.host);
        if (!waitFor([&] { return deployment.answer() == QLatin1String("v2"); })) {
            state.SkipWithError("deployed file does not serve");
            break;
        }
        const double elapsed = seconds(timer);
        state.SetIterationTime(elapsed);
        settle(200);
        const QStringList deployed =
            QDir(deployment.path("deployed")).entryList(QStringList(QStringLiteral("chunked*")));
        state.counters["deployments"] = deployed.size();
        state.counters["moved_early"] = early ? 1 : 0;
        state.counters["complete"] =
            QFileInfo(deployment.path("deployed/chunked.dll")).size() == content.size();
        state.counters["after_last_write_ms"] = elapsed * 1e3;
    }
}
BENCHMARK(BM_ChunkedWriteDeploy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "bench_hotdeploy.moc"
