// SPDX-License-Identifier: MIT
// Throughput of jobs through ZanJobPool::start against the same jobs on a bare QThreadPool,
// both with the same number of worker threads (1, 4 and 15), measured side by side in one run.
//
// The first argument is the work of one job in rounds of a little arithmetic: 10000 rounds make a
// small job of some microseconds; 64 rounds make a nearly empty one, which shows the bare
// cost the pool adds per job (its owning runnable and shared pointer).

#include <zanbase/ZanJobPool.h>

#include <QSemaphore>
#include <QThreadPool>

#include <benchmark/benchmark.h>

namespace {

const int Batch = 1000;

// The last job of a batch wakes the submitter. Batches end on this rather than on
// waitForDone(), which also ends the QThreadPool's threads.
class SmallJob : public ZanJob
{
public:
    SmallJob(int rounds, QAtomicInt* done, QSemaphore* finished)
        : rounds(rounds)
        , done(done)
        , finished(finished)
    {}
    void run() override
    {
        unsigned value = 2166136261u;
        for (int i = 0; i < rounds; ++i)
            value = (value ^ static_cast<unsigned>(i)) * 16777619u;
        benchmark::DoNotOptimize(value);
        if (done->fetchAndAddRelaxed(1) + 1 == Batch)
            finished->release();
    }

private:
    const int rounds;
    QAtomicInt* done;
    QSemaphore* finished;
};

void BM_QThreadPool(benchmark::State& state)
{
    const int rounds = static_cast<int>(state.range(0));
    QThreadPool pool;
    pool.setMaxThreadCount(static_cast<int>(state.range(1)));
    QSemaphore finished;
    for (auto _ : state) {
        QAtomicInt done;
        for (int i = 0; i < Batch; ++i)
            pool.start(new SmallJob(rounds, &done, &finished));
        finished.acquire();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_ZanJobPool(benchmark::State& state)
{
    const int rounds = static_cast<int>(state.range(0));
    ZanJobPool pool(static_cast<int>(state.range(1)), 0);
    QSemaphore finished;
    for (auto _ : state) {
        QAtomicInt done;
        for (int i = 0; i < Batch; ++i)
            pool.start(QSharedPointer<SmallJob>::create(rounds, &done, &finished), false, 0);
        finished.acquire();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

// Rounds (10000: a job of some microseconds; 64: nearly empty) by workers.
void shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"rounds", "workers"})->ArgsProduct({{10000, 64}, {1, 4, 15}})->UseRealTime();
}

} // namespace

BENCHMARK(BM_QThreadPool)->Apply(shapes);
BENCHMARK(BM_ZanJobPool)->Apply(shapes);

BENCHMARK_MAIN();
