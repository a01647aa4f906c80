// SPDX-License-Identifier: MIT
// Scheduling accuracy: how late each run of a 10 ms period starts against its intended
// moment (the end of the previous run plus the period), over 100 periods, beside the lateness
// of a bare QSemaphore::tryAcquire(1, 10) measured in the same run; and how long a cancel
// takes to reach a waiting activity. Figures are reported as counters in milliseconds.

#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanScheduler.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Period = 10;
constexpr int Periods = 100;

double msecs(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void report(benchmark::State& state, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto n = samples.size();
    state.counters["median_ms"] = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    state.counters["p99_ms"] = samples[std::size_t(std::ceil(0.99 * double(n))) - 1];
    state.counters["max_ms"] = samples.back();
}

// Receives the scheduler delegate, as a host's component would.
class Client : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanScheduler* zanScheduler MEMBER scheduler)

public:
    ZanScheduler* scheduler = nullptr;
};

// A scheduler wired with its thread pool set, as a host does it.
struct Wiring
{
    Wiring()
        : emitter(new ZanDefaultEmitter)
    {
        emitter->install(emitter);
        ZanEmitter::zanemit(emitter.data(), ZanDefaultThreadPoolSet::TypeName);
        ZanEmitter::zanemit(emitter.data(), ZanDefaultScheduler::TypeName);
        ZanEmitter::inject(emitter.data(), &client);
    }
    ~Wiring()
    {
        emitter->shutdown();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QSharedPointer<ZanDefaultEmitter> emitter;
    Client client;
};

// An activity that notes when each wait starts and how late each run comes after it.
class TimedActivity : public ZanScheduledActivity
{
public:
    TimedActivity(int runs, int period)
        : ZanScheduledActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period)))
        , runs(runs)
    {
        lateness.reserve(std::size_t(runs));
    }

    bool wait() override
    {
        waitStarted = Clock::now();
        waiting.release();
        const bool result = ZanScheduledActivity::wait();
        waitEnded = Clock::now();
        returned.release();
        return result;
    }

    bool run() override
    {
        lateness.push_back(msecs(Clock::now() - waitStarted) - Period);
        if (int(lateness.size()) < runs)
            return true;
        done.release();
        return false;
    }

    const int runs;
    std::vector<double> lateness;
    Clock::time_point waitStarted, waitEnded;
    QSemaphore waiting, returned, done;
};

} // namespace

static void BM_BareSemaphoreWait(benchmark::State& state)
{
    QSemaphore semaphore;
    std::vector<double> lateness;
    for (auto _ : state) {
        for (int i = 0; i < Periods; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(semaphore.tryAcquire(1, Period));
            lateness.push_back(msecs(Clock::now() - start) - Period);
        }
    }
    report(state, lateness);
}

static void BM_PeriodicScheduleWait(benchmark::State& state)
{
    ZanPeriodicSchedule schedule(Period);
    std::vector<double> lateness;
    for (auto _ : state) {
        for (int i = 0; i < Periods; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(schedule.wait());
            lateness.push_back(msecs(Clock::now() - start) - Period);
        }
    }
    report(state, lateness);
}

// Runs of an activity on its scheduler thread, from the start of each wait to the run.
static void BM_ScheduledActivityRuns(benchmark::State& state)
{
    Wiring wiring;
    std::vector<double> lateness;
    for (auto _ : state) {
        auto activity = QSharedPointer<TimedActivity>::create(Periods, Period);
        if (!ZanScheduler::schedule(wiring.client.scheduler, activity)) {
            state.SkipWithError("not scheduled");
            return;
        }
        activity->done.acquire();
        lateness.insert(lateness.end(), activity->lateness.begin(), activity->lateness.end());
    }
    report(state, lateness);
}

// From cancel() to the waiting activity's wait() returning false, on its scheduler thread.
static void BM_CancelReachesWaitingActivity(benchmark::State& state)
{
    Wiring wiring;
    ZanScheduler* scheduler = wiring.client.scheduler;
    std::vector<double> latency;
    for (auto _ : state) {
        for (int i = 0; i < Periods; ++i) {
            // A long period, so the wait is cancelled, never timed out.
            auto activity = QSharedPointer<TimedActivity>::create(1, 600000);
            if (!ZanScheduler::schedule(scheduler, activity)) {
                state.SkipWithError("not scheduled");
                return;
            }
            activity->waiting.acquire();
            QThread::msleep(1);
            const auto cancelled = Clock::now();
            activity->cancel();
            activity->returned.acquire();
            latency.push_back(msecs(activity->waitEnded - cancelled));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    report(state, latency);
}

BENCHMARK(BM_BareSemaphoreWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeriodicScheduleWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScheduledActivityRuns)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelReachesWaitingActivity)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "bench_scheduler.moc"
