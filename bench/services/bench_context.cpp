// SPDX-License-Identifier: MIT
// A save and a load of a per-thread value through the context delegate every user holds, to
// a ZanDefaultContext, beside its floor: the same on a thread_local QHash keyed by type. On
// 1, 2, 4, 8 and 15 threads sharing one delegate.
#include <zanbase/ZanContextDelegate.h>
#include <zanbase/ZanDefaultContext.h>

#include <QHash>

#include <benchmark/benchmark.h>

namespace {

ZanContext* context()
{
    static ZanContextDelegate* delegate = new ZanContextDelegate(new ZanDefaultContext);
    return delegate;
}

void BM_ContextSaveLoad(benchmark::State& state)
{
    ZanContext* c = context();
    QVariant saved(42);
    QVariant loaded(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZanContext::save(c, saved));
        benchmark::DoNotOptimize(ZanContext::load(c, loaded));
    }
}

thread_local QHash<int, QVariant> floorTable;

void BM_ThreadLocalHashSaveLoad(benchmark::State& state)
{
    QVariant saved(42);
    QVariant loaded(0);
    for (auto _ : state) {
        floorTable.insert(saved.userType(), saved);
        const auto it = floorTable.constFind(loaded.userType());
        if (it != floorTable.constEnd())
            loaded = *it;
        benchmark::DoNotOptimize(loaded);
    }
}

void threads(benchmark::internal::Benchmark* b)
{
    b->ThreadRange(1, 8)->Threads(15)->UseRealTime();
}

} // namespace

BENCHMARK(BM_ThreadLocalHashSaveLoad)->Apply(threads);
BENCHMARK(BM_ContextSaveLoad)->Apply(threads);

BENCHMARK_MAIN();
