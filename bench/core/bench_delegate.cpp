// A call through an interface delegate, beside a direct virtual call on the service and an
// emulation of the least a delegate call must do (lock, copy the shared pointer, cast to the
// interface, call, drop), on one thread and on all threads calling through one delegate.
#include <zanbase/ZanConfigDelegate.h>
#include <zanbase/ZanDefaultConfig.h>

#include <QJsonObject>
#include <QMutex>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

struct Fixture {
    QSharedPointer<QObject> service{new ZanDefaultConfig(QJsonObject{{QStringLiteral("k"), 1}})};
    ZanConfigDelegate delegate{static_cast<QObject*>(nullptr)};
    ZanConfig* direct = qobject_cast<ZanConfig*>(service.data());
    QMutex mutex;
    Fixture() { delegate.replace(QSharedPointer<ZanReference>::create(service)); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_DirectVirtualCall(benchmark::State& state)
{
    ZanConfig* config = fixture().direct;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanConfig::toJson(config));
}

void BM_BareMinimum(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        f.mutex.lock();
        QSharedPointer<QObject> held = f.service;
        f.mutex.unlock();
        benchmark::DoNotOptimize(ZanConfig::toJson(qobject_cast<ZanConfig*>(held.data())));
    }
}

// The same with the shared pointer made by Qt's cast under the lock, as target() does: the
// cast raises the count with a compare-and-swap loop instead of one atomic add.
void BM_CastUnderLock(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        f.mutex.lock();
        QSharedPointer<ZanConfig> held = qSharedPointerObjectCast<ZanConfig>(f.service);
        f.mutex.unlock();
        benchmark::DoNotOptimize(ZanConfig::toJson(held.data()));
    }
}

void BM_DelegateCall(benchmark::State& state)
{
    ZanConfig* config = &fixture().delegate;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanConfig::toJson(config));
}

void threads(benchmark::internal::Benchmark* b)
{
    b->Threads(1)->Threads(int(std::thread::hardware_concurrency()))->UseRealTime();
}

} // namespace

BENCHMARK(BM_DirectVirtualCall)->Apply(threads);
BENCHMARK(BM_BareMinimum)->Apply(threads);
BENCHMARK(BM_CastUnderLock)->Apply(threads);
BENCHMARK(BM_DelegateCall)->Apply(threads);

BENCHMARK_MAIN();
