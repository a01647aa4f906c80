// SPDX-License-Identifier: MIT
// A call through an interface delegate on a trivial operation, beside its floor, a direct
// virtual call on the same service, and the least a locking delegate call would do (lock, copy
// the shared pointer, cast, call, drop). Every figure is taken on 1, 2, 4, 8 and 15 threads
// all calling through one delegate; scripts/bench.sh prints the delegate beside the floor.
#include <zanbase/ZanContextDelegate.h>

#include <QMutex>

#include <benchmark/benchmark.h>

namespace {

// A context service whose operations do nothing: what is left is the cost of reaching it.
class TrivialContext : public QObject, public ZanContext
{
    Q_OBJECT
    Q_INTERFACES(ZanContext)

protected:
    bool load0(QVariant&) override { return true; }
    bool save0(QVariant&) override { return false; }
};

struct Fixture
{
    QSharedPointer<QObject> service{new TrivialContext};
    ZanContextDelegate delegate{service};
    ZanContext* direct = qobject_cast<ZanContext*>(service.data());
    QMutex mutex;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_DirectVirtualCall(benchmark::State& state)
{
    ZanContext* context = fixture().direct;
    QVariant value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(context);
        benchmark::DoNotOptimize(ZanContext::load(context, value));
    }
}

void BM_LockCopyCast(benchmark::State& state)
{
    Fixture& f = fixture();
    QVariant value;
    for (auto _ : state) {
        f.mutex.lock();
        QSharedPointer<ZanContext> held = qSharedPointerObjectCast<ZanContext>(f.service);
        f.mutex.unlock();
        benchmark::DoNotOptimize(ZanContext::load(held.data(), value));
    }
}

void BM_DelegateCall(benchmark::State& state)
{
    ZanContext* context = &fixture().delegate;
    QVariant value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(context);
        benchmark::DoNotOptimize(ZanContext::load(context, value));
    }
}

void threads(benchmark::internal::Benchmark* b)
{
    b->ThreadRange(1, 8)->Threads(15)->UseRealTime();
}

} // namespace

BENCHMARK(BM_DirectVirtualCall)->Apply(threads);
BENCHMARK(BM_LockCopyCast)->Apply(threads);
BENCHMARK(BM_DelegateCall)->Apply(threads);

BENCHMARK_MAIN();

#include "bench_delegate.moc"
