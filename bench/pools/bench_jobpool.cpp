// SPDX-License-Identifier: MIT
// Throughput of jobs through ZanJobPool::start against the same jobs on a bare QThreadPool,
// both with the same number of worker threads (1, 4 and 15), measured side by side in one run;
// and the cost of a start alone, queued behind a busy worker, against the same on the bare pool.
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

// Holds the only worker until the batch's starts are all queued.
class GateJob : public ZanJob
{
public:
    explicit GateJob(QSemaphore* open)
        : open(open)
    {}
    void run() override { open->acquire(); }

private:
    QSemaphore* open;
};

// The cost of a start alone: a batch of nearly empty jobs queued behind a job that holds the only
// worker, so no worker is woken and none competes with the starts. Only the starts are timed.
template <class Gate, class Start> void queuedStarts(benchmark::State& state, Gate gate, Start start)
{
    QSemaphore open, finished;
    for (auto _ : state) {
        state.PauseTiming();
        QAtomicInt done;
        gate(&open);
        state.ResumeTiming();
        for (int i = 0; i < Batch; ++i)
            start(&done, &finished);
        state.PauseTiming();
        open.release();
        finished.acquire();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_QThreadPoolQueuedStart(benchmark::State& state)
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    queuedStarts(
        state, [&](QSemaphore* open) { pool.start(new GateJob(open)); },
        [&](QAtomicInt* done, QSemaphore* finished) { pool.start(new SmallJob(64, done, finished)); });
}

void BM_ZanJobPoolQueuedStart(benchmark::State& state)
{
    ZanJobPool pool(1, 0);
    queuedStarts(
        state, [&](QSemaphore* open) { pool.start(QSharedPointer<GateJob>::create(open), false, 0); },
        [&](QAtomicInt* done, QSemaphore* finished) {
            pool.start(QSharedPointer<SmallJob>::create(64, done, finished), false, 0);
        });
}

// Rounds (10000: a job of some microseconds; 64: nearly empty) by workers.
void shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"rounds", "workers"})->ArgsProduct({{10000, 64}, {1, 4, 15}})->UseRealTime();
}

} // namespace

BENCHMARK(BM_QThreadPool)->Apply(shapes);
BENCHMARK(BM_ZanJobPool)->Apply(shapes);
BENCHMARK(BM_QThreadPoolQueuedStart);
BENCHMARK(BM_ZanJobPoolQueuedStart);

BENCHMARK_MAIN();
