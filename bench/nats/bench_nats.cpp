// SPDX-License-Identifier: MIT
// A request forwarded across the cluster bridge, side by side with what it is measured
// against: a bare client request/reply of the same bytes on the same server, answered by
// another process that sends its replies at once, as the bridge does.
//
// Bridge: this process's bus -> zannats.dll -> server -> zanhost's bridge -> zanhost's bus
// -> greeter, and back. Bare: this process's client -> server -> a replier process (this
// program run with --bare-replier) -> back. The round-trip row reports the median and p99 of
// single round trips (one caller), bare and bridge alternating; the Threads:8 rows report
// requests per second with 8 callers sharing one connection.
#include "natscluster.h"

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultTempFile.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <nats/nats.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Receives the bus by injection, as every component does.
class BusReceiver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)

public:
    ZanDbus* dbus = nullptr;
};

namespace {

// The bytes the bridge puts on the wire for //greeter/hello {"name": "bench"}, and its reply.
const QByteArray wireRequest = "{\"request\":{\"name\":\"bench\"},\"url\":\"//greeter/hello\"}";
const QByteArray wireReply =
    "{\"ok\":true,\"reply\":{\"greeting\":\"Hello, bench!\",\"ticks\":0,\"version\":1}}";
const char* const bareSubject = "bare.greeter";

void bareReply(natsConnection* nc, natsSubscription*, natsMsg* msg, void*)
{
    natsConnection_Publish(nc, natsMsg_GetReply(msg), wireReply.constData(), wireReply.size());
    natsMsg_Destroy(msg);
}

// The bare replier: answers until its standard input closes.
int runBareReplier(const char* url)
{
    natsOptions* options = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    if (natsOptions_Create(&options) != NATS_OK || natsOptions_SetURL(options, url) != NATS_OK ||
        natsOptions_SetSendAsap(options, true) != NATS_OK ||
        natsConnection_Connect(&nc, options) != NATS_OK ||
        natsConnection_Subscribe(&sub, nc, bareSubject, bareReply, nullptr) != NATS_OK ||
        natsConnection_Flush(nc) != NATS_OK)
        return 1;
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(options);
    return 0;
}

// Everything both sides of the measurement need, started once.
struct Cluster
{
    QTemporaryDir folder;
    natscluster::Server server;
    QScopedPointer<natscluster::Host> replier;
    QProcess bare;
    QSharedPointer<ZanDefaultEmitter> emitter;
    BusReceiver receiver;
    natsConnection* client = nullptr;

    bool start(const char* program)
    {
        if (natscluster::serverProgram().isEmpty() || !server.start())
            return false;
        const QJsonArray greeter{QStringLiteral("greeter")};
        replier.reset(new natscluster::Host(folder.path(), QStringLiteral("replier"),
                                            QJsonObject{{QStringLiteral("servers"), QJsonArray{server.url()}},
                                                        {QStringLiteral("node"), QStringLiteral("replier")},
                                                        {QStringLiteral("export"), greeter}},
                                            {QStringLiteral("greeter"), QStringLiteral("zannats")}));
        if (!replier->start())
            return false;
        bare.start(QString::fromLocal8Bit(program), {QStringLiteral("--bare-replier"), server.url()});
        if (!bare.waitForStarted(5000) ||
            natsConnection_ConnectTo(&client, server.url().toUtf8().constData()) != NATS_OK)
            return false;
        if (!wire(greeter))
            return false;
        // Both repliers are subscribed once each answers.
        return natscluster::waitFor([&] { return bareRoundTrip(); }) &&
               natscluster::waitFor([&] { return bridgeRoundTrip(); });
    }

    // This process's own services, with the bridge importing the greeter.
    bool wire(const QJsonArray& imports)
    {
        QDir(folder.path()).mkpath(QStringLiteral("deployed"));
        const QJsonObject config{
            {QStringLiteral("loader"),
             QJsonObject{{QStringLiteral("deployed"), folder.filePath(QStringLiteral("deployed"))},
                         {QStringLiteral("add-library-path"), QJsonArray{QStringLiteral(ZANNATS_DIR)}},
                         {QStringLiteral("load-list"), QJsonArray{QStringLiteral("zannats")}}}},
            {QStringLiteral("nats"), QJsonObject{{QStringLiteral("servers"), QJsonArray{server.url()}},
                                                 {QStringLiteral("node"), QStringLiteral("caller")},
                                                 {QStringLiteral("import"), imports}}}};
        emitter.reset(new ZanDefaultEmitter);
        emitter->install(emitter);
        if (!ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, config)))
            return false;
        for (const char* typeName :
             {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName, ZanDefaultJobPoolSet::TypeName,
              ZanDefaultDbus::TypeName, ZanDefaultTempFile::TypeName, ZanDefaultContext::TypeName,
              ZanDefaultLoader::TypeName}) {
            if (!ZanEmitter::zanemit(emitter.data(), typeName))
                return false;
        }
        // The bus as every component receives it: through its delegate, by injection.
        ZanEmitter::inject(emitter.data(), &receiver);
        return receiver.dbus != nullptr;
    }

    bool bridgeRoundTrip()
    {
        QJsonObject request{{QStringLiteral("name"), QStringLiteral("bench")}};
        QJsonObject reply;
        return ZanDbus::invoke(receiver.dbus, QUrl(QStringLiteral("//greeter/hello")), &request, &reply) &&
               reply.value(QStringLiteral("greeting")) == QStringLiteral("Hello, bench!");
    }

    bool bareRoundTrip()
    {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, client, bareSubject, wireRequest.constData(), wireRequest.size(),
                                   5000) != NATS_OK)
            return false;
        const bool ok = natsMsg_GetDataLength(reply) == wireReply.size();
        natsMsg_Destroy(reply);
        return ok;
    }

    void stop()
    {
        receiver.dbus = nullptr;
        emitter->shutdown();
        emitter.reset();
        natsConnection_Destroy(client);
        bare.closeWriteChannel();
        bare.waitForFinished(5000);
        replier->stop();
        server.stop();
    }
};

Cluster* cluster = nullptr;

double percentile(std::vector<double>& values, int percent)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * size_t(percent) / 100)];
}

// Single round trips, one at a time, bare and through the bridge in turn, so that both see
// the same load of a shared machine: the median and p99 of each, and the ratio of the medians.
void BM_RoundTripBareThenBridge(benchmark::State& state)
{
    std::vector<double> bare, bridge;
    bare.reserve(size_t(state.max_iterations));
    bridge.reserve(size_t(state.max_iterations));
    const auto timed = [](std::vector<double>& into, bool ok, std::chrono::steady_clock::time_point begin) {
        into.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        return ok;
    };
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        bool ok = timed(bare, cluster->bareRoundTrip(), begin);
        begin = std::chrono::steady_clock::now();
        ok = timed(bridge, cluster->bridgeRoundTrip(), begin) && ok;
        if (!ok) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    state.counters["bare_median_us"] = percentile(bare, 50);
    state.counters["bare_p99_us"] = percentile(bare, 99);
    state.counters["bridge_median_us"] = percentile(bridge, 50);
    state.counters["bridge_p99_us"] = percentile(bridge, 99);
    state.counters["median_ratio"] = state.counters["bridge_median_us"] / state.counters["bare_median_us"];
}
BENCHMARK(BM_RoundTripBareThenBridge)->Unit(benchmark::kMicrosecond)->Iterations(5000);

template <class F> void measureThroughput(benchmark::State& state, F roundTrip)
{
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareRequestsPerSecond(benchmark::State& state)
{
    measureThroughput(state, [] { return cluster->bareRoundTrip(); });
}
BENCHMARK(BM_BareRequestsPerSecond)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

void BM_BridgeRequestsPerSecond(benchmark::State& state)
{
    measureThroughput(state, [] { return cluster->bridgeRoundTrip(); });
}
BENCHMARK(BM_BridgeRequestsPerSecond)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--bare-replier") == 0)
        return runBareReplier(argv[2]);
    QCoreApplication app(argc, argv);
    Cluster running;
    if (!running.start(argv[0])) {
        std::fprintf(stderr,
                     "bench_nats: could not start the server and hosts (is nats-server installed?)\n");
        return 1;
    }
    cluster = &running;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    running.stop();
    return 0;
}

#include "bench_nats.moc"
