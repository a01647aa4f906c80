// SPDX-License-Identifier: MIT
// Scheduling accuracy: how late each run of a 10 ms period starts against its intended
// moment (the end of the previous run plus the period), over 100 periods, beside the lateness
// of a bare QSemaphore::tryAcquire(1, 10) measured in the same run; and how long a cancel
// takes to reach a waiting activity. Figures are reported as counters in milliseconds.
// And thread per activity at scale: 10,000 activities of a 1 s period, the share of their due
// runs that were made, the resident memory each adds, and how long cancelling them all and
// waiting for their threads takes.
// And many activities on few threads: 1,000 to 100,000 activities of a 1 s period on the
// scheduler's shared timers, beside as many precise QTimers on one event-loop thread doing the
// same work (the floor), and a thread for each activity at 1,000.

#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanThreadPool.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QSemaphore>
#include <QFile>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <malloc.h>
#include <unistd.h>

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
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet MEMBER poolSet)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)

public:
    ZanScheduler* scheduler = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
    ZanDbus* dbus = nullptr;
};

// A scheduler wired with its thread pool set, as a host does it; with `workers`, on shared timers.
struct Wiring
{
    explicit Wiring(int workers = 0)
        : emitter(new ZanDefaultEmitter)
    {
        emitter->install(emitter);
        if (workers) {
            const QJsonObject scheduler{{QStringLiteral("workers"), workers}};
            const QJsonObject configuration{{QStringLiteral("scheduler"), scheduler}};
            ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                Q_ARG(QJsonObject, configuration));
        }
        ZanEmitter::zanemit(emitter.data(), ZanDefaultThreadPoolSet::TypeName);
        ZanEmitter::zanemit(emitter.data(), ZanDefaultDbus::TypeName);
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

// The process's resident memory in KiB.
double residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

// Answers every call true, so the activities calling it go on.
class Ping : public ZanDbusSubscriber
{
public:
    bool invoked(const QUrl&, QJsonObject*, QJsonObject*) override { return true; }
};

// An activity as a host runs them: it calls a bus URL at each moment. Counts its runs and
// notes when its first wait began; written by its own thread only, read once the thread has
// ended.
class CountedActivity : public ZanDbusActivity
{
public:
    CountedActivity(int period, ZanDbus* dbus)
        : ZanDbusActivity(QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period)), dbus,
                          QUrl(QStringLiteral("//bench/ping")), true)
    {}

    bool wait() override
    {
        if (!waited) {
            firstWait = Clock::now();
            waited = true;
            started.release();
        }
        return ZanScheduledActivity::wait();
    }

    bool run() override
    {
        ++runs;
        return ZanDbusActivity::run();
    }

    static QSemaphore started;
    Clock::time_point firstWait;
    bool waited = false;
    int runs = 0;
};

QSemaphore CountedActivity::started;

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

// 10,000 activities of a 1 s period, each on its thread and calling a bus URL, run for a few
// periods, then all cancelled. runs_pct: the runs made of those due (a run due less than 100 ms before the
// cancel is not counted as due, nor one beyond the due ones as made); kib_per_activity: the
// resident memory the running activities add, over all of them; stop_ms: from the first cancel
// to the scheduler's pool having no thread left; start_ms: from the first schedule to every
// activity's first wait; delete_ms: deleting the ended threads' objects, which the pool left to
// this thread's event loop. Needs 10,000 threads: `ulimit -u`,
// kernel.threads-max and vm.max_map_count (two mappings a thread) must allow them.
static void BM_ThreadPerActivity(benchmark::State& state)
{
    const int count = int(state.range(0));
    constexpr int Period = 1000;
    constexpr auto Hold = std::chrono::milliseconds(3 * Period + Period / 2);
    constexpr auto Margin = std::chrono::milliseconds(100);
    Wiring wiring;
    const QSharedPointer<ZanThreadPool> pool =
        ZanThreadPoolSet::find(wiring.client.poolSet, QStringLiteral("Pool-ZanSchedulerThread"));
    const auto ping = QSharedPointer<Ping>::create();
    if (!ZanDbus::bind(wiring.client.dbus, QUrl(QStringLiteral("//bench")), ping.toWeakRef())) {
        state.SkipWithError("not bound");
        return;
    }
    for (auto _ : state) {
        std::vector<QSharedPointer<CountedActivity>> activities;
        activities.reserve(std::size_t(count));
        const double before = residentKiB();
        const auto scheduling = Clock::now();
        for (int i = 0; i < count; ++i) {
            activities.push_back(QSharedPointer<CountedActivity>::create(Period, wiring.client.dbus));
            if (!ZanScheduler::schedule(wiring.client.scheduler, activities.back())) {
                for (auto& activity : activities)
                    activity->cancel();
                pool->waitAll(60000);
                state.SkipWithError("not scheduled (thread limits?)");
                return;
            }
        }
        if (!CountedActivity::started.tryAcquire(count, 60000)) {
            state.SkipWithError("activities did not start");
            return;
        }
        const auto started = Clock::now();
        QThread::msleep(std::chrono::duration_cast<std::chrono::milliseconds>(Hold).count());
        const double after = residentKiB();
        const auto cancelled = Clock::now();
        for (auto& activity : activities)
            activity->cancel();
        const bool stopped = pool->waitAll(60000);
        const auto empty = Clock::now();
        if (!stopped) {
            state.SkipWithError("threads did not end");
            return;
        }
        long long due = 0, made = 0;
        for (const auto& activity : activities) {
            const long long dueHere =
                (cancelled - Margin - activity->firstWait) / std::chrono::milliseconds(Period);
            due += std::max(0LL, dueHere);
            made += std::min<long long>(activity->runs, std::max(0LL, dueHere));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.counters["start_ms"] = msecs(started - scheduling);
        state.counters["delete_ms"] = msecs(Clock::now() - empty);
        state.counters["runs_pct"] = due ? 100.0 * double(made) / double(due) : 0;
        state.counters["kib_per_activity"] = (after - before) / count;
        state.counters["stop_ms"] = msecs(empty - cancelled);
    }
}

namespace {

// Activities at scale: how each one's runs went, kept apart from it (written by whoever runs it,
// read once it is gone) and made before the resident memory is first read.
struct ScaleStats
{
    static constexpr int Kept = 8;
    float late[Kept] = {}; // ms after the moment due: the end of the last run (or the start) plus the period
    int runs = 0;
    qint64 startNs = 0;   // when it was scheduled
    qint64 lastEndNs = 0; // when its last run ended (or it was scheduled)
};

constexpr int ScalePeriod = 1000;
constexpr int ScaleWorkers = 4;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Spreads the scheduling of `count` activities over nine tenths of a period, so that their
// moments are spread over the period whatever the speed of scheduling (scheduled back to back,
// a fast scheduler would bunch all the moments together, a slow one spread them), and sums the
// time the scheduling calls themselves take.
class Pacer
{
public:
    explicit Pacer(std::size_t count)
        : spacingNs(qint64(0.9 * ScalePeriod * 1e6) / qint64(count))
        , startNs(steadyNs())
    {}
    // Waits for the moment of the activity numbered `i` and returns it.
    qint64 await(std::size_t i) const
    {
        qint64 now = steadyNs();
        while (now < startNs + qint64(i) * spacingNs)
            now = steadyNs();
        return now;
    }
    void spent(qint64 fromNs) { spentNs += steadyNs() - fromNs; }
    qint64 spentNs = 0;

private:
    const qint64 spacingNs;
    const qint64 startNs;
};

// Counts down the activities still held and wakes the waiter when the last one goes: one
// wake-up, not one per activity, so what is measured is the scheduler's letting go.
class Countdown
{
public:
    explicit Countdown(std::size_t count)
        : left(qint64(count))
    {}
    void down()
    {
        if (left.fetch_sub(1) == 1)
            done.release();
    }
    bool wait(int msecs) { return done.tryAcquire(1, msecs); }

private:
    std::atomic<qint64> left;
    QSemaphore done;
};

// Calls the bench URL at each moment, as a host's activity; notes how late each run came.
class ScaleActivity : public ZanDbusActivity
{
public:
    ScaleActivity(QSharedPointer<ZanSchedule> schedule, ZanDbus* dbus, ScaleStats* stats, Countdown* gone)
        : ZanDbusActivity(std::move(schedule), dbus, QUrl(QStringLiteral("//bench/ping")), true)
        , stats(stats)
        , gone(gone)
    {}
    ~ScaleActivity() override { gone->down(); }

    bool run() override
    {
        const qint64 late = steadyNs() - (stats->lastEndNs + qint64(ScalePeriod) * 1000000);
        if (stats->runs < ScaleStats::Kept)
            stats->late[stats->runs] = float(double(late) / 1e6);
        ++stats->runs;
        const bool result = ZanDbusActivity::run();
        stats->lastEndNs = steadyNs();
        return result;
    }

private:
    ScaleStats* const stats;
    Countdown* const gone;
};

// The floor: one precise single-shot QTimer per activity on one event-loop thread, restarted
// when the activity's run returns, as the scheduler's period counts from the end of a run.
class TimerLoop
{
public:
    TimerLoop()
    {
        thread.start();
        host.moveToThread(&thread);
    }
    ~TimerLoop()
    {
        thread.quit();
        thread.wait();
    }

    // The time the starts took, spread as by a Pacer.
    qint64 startAll(std::vector<QSharedPointer<ScaleActivity>>& activities, std::vector<ScaleStats>& stats)
    {
        qint64 spentNs = 0;
        QMetaObject::invokeMethod(
            &host,
            [&] {
                Pacer pacer(activities.size());
                for (std::size_t i = 0; i < activities.size(); ++i) {
                    stats[i].startNs = stats[i].lastEndNs = pacer.await(i);
                    auto* timer = new QTimer(&host);
                    timer->setTimerType(Qt::PreciseTimer);
                    timer->setSingleShot(true);
                    QObject::connect(timer, &QTimer::timeout, timer, [timer, activity = activities[i]] {
                        if (activity->run())
                            timer->start(ScalePeriod);
                    });
                    timer->start(ScalePeriod);
                    pacer.spent(stats[i].startNs);
                }
                spentNs = pacer.spentNs;
            },
            Qt::BlockingQueuedConnection);
        return spentNs;
    }
    void stopAll()
    {
        QMetaObject::invokeMethod(
            &host, [this] { qDeleteAll(host.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)); },
            Qt::BlockingQueuedConnection);
    }

private:
    QThread thread;
    QObject host;
};

enum ScaleMode
{
    Timers,
    SharedTimers,
    SharedTimersStopped, // ended by the host's stop instead of cancels
    ThreadEach,
};

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The share of due runs made (a run due less than 100 ms before the cancel is not counted as due,
// nor one beyond the due ones as made), and the lateness median and 99th percentile.
void reportScale(benchmark::State& state, const std::vector<ScaleStats>& stats, qint64 cancelledNs)
{
    constexpr qint64 MarginNs = 100 * 1000000LL;
    long long due = 0, made = 0;
    std::vector<double> lateness;
    for (const ScaleStats& one : stats) {
        const long long dueHere =
            std::max(0LL, (cancelledNs - MarginNs - one.startNs) / (ScalePeriod * 1000000LL));
        due += dueHere;
        made += std::min<long long>(one.runs, dueHere);
        for (int i = 0; i < std::min(one.runs, ScaleStats::Kept); ++i)
            lateness.push_back(double(one.late[i]));
    }
    state.counters["runs_pct"] = due ? 100.0 * double(made) / double(due) : 0;
    if (lateness.empty())
        return;
    std::sort(lateness.begin(), lateness.end());
    const auto n = lateness.size();
    state.counters["late_median_ms"] = lateness[n / 2];
    state.counters["late_p99_ms"] = lateness[std::size_t(std::ceil(0.99 * double(n))) - 1];
}

// The time the scheduling calls took; -1 when one failed.
qint64 scheduleAll(Wiring& wiring, TimerLoop* loop, std::vector<QSharedPointer<ScaleActivity>>& activities,
                   std::vector<ScaleStats>& stats)
{
    if (loop)
        return loop->startAll(activities, stats);
    Pacer pacer(activities.size());
    for (std::size_t i = 0; i < activities.size(); ++i) {
        stats[i].startNs = stats[i].lastEndNs = pacer.await(i);
        if (!ZanScheduler::schedule(wiring.client.scheduler, activities[i]))
            return -1;
        pacer.spent(stats[i].startNs);
    }
    return pacer.spentNs;
}

// `count` activities of a 1 s period calling a bus URL, run for three and a half periods, then
// all cancelled, their scheduling spread over the period (Pacer). late_median_ms, late_p99_ms: how late runs
// started; runs_pct: as in BM_ThreadPerActivity; kib_per_activity: the resident memory the running activities
// add, over all of them; threads: the process's threads while they run; schedule_ms: the calls scheduling
// them (made beforehand), their times added up; cancel_ms: from the first cancel to every activity let go of
// (stop_ms: from the start of the host's stop, which cancels them all).
void runAtScale(benchmark::State& state, ScaleMode mode)
{
    const auto count = std::size_t(state.range(0));
    Wiring wiring(mode == SharedTimers || mode == SharedTimersStopped ? ScaleWorkers : 0);
    // Only the floor has the event-loop thread: it would count among the others' threads.
    const std::unique_ptr<TimerLoop> loop(mode == Timers ? new TimerLoop : nullptr);
    const auto ping = QSharedPointer<Ping>::create();
    if (!ZanDbus::bind(wiring.client.dbus, QUrl(QStringLiteral("//bench")), ping.toWeakRef())) {
        state.SkipWithError("not bound");
        return;
    }
    for (auto _ : state) {
        std::vector<ScaleStats> stats(count);
        std::vector<QSharedPointer<ZanSchedule>> schedules(count);
        std::vector<QSharedPointer<ScaleActivity>> activities(count);
        Countdown gone(count);
        // Memory freed by earlier runs goes back to the system first, so that what the
        // activities take shows in the resident memory instead of reusing it: the heap, and
        // the stacks of ended threads that the C library keeps until a thread is next made.
        std::unique_ptr<QThread> settle(QThread::create([] {}));
        settle->start();
        settle->wait();
        malloc_trim(0);
        const double before = residentKiB();
        for (std::size_t i = 0; i < count; ++i) {
            schedules[i].reset(new ZanPeriodicSchedule(ScalePeriod));
            activities[i] =
                QSharedPointer<ScaleActivity>::create(schedules[i], wiring.client.dbus, &stats[i], &gone);
        }
        const qint64 schedulingNs = scheduleAll(wiring, loop.get(), activities, stats);
        const bool scheduled = schedulingNs >= 0;
        for (auto& activity : activities)
            activity.reset();
        if (!scheduled) {
            for (auto& schedule : schedules)
                schedule->cancel();
            gone.wait(60000);
            state.SkipWithError("not scheduled");
            return;
        }
        QThread::msleep(3 * ScalePeriod + ScalePeriod / 2);
        const double after = residentKiB();
        const int threads = threadCount();
        const auto cancelled = Clock::now();
        const qint64 cancelledNs = steadyNs();
        if (loop)
            loop->stopAll();
        if (mode == SharedTimersStopped)
            wiring.emitter->shutdown();
        for (auto& schedule : schedules)
            schedule->cancel();
        const bool ended = gone.wait(60000);
        const auto empty = Clock::now();
        if (!ended) {
            state.SkipWithError("activities did not end");
            return;
        }
        reportScale(state, stats, cancelledNs);
        state.counters["kib_per_activity"] = (after - before) / double(count);
        state.counters["threads"] = threads;
        state.counters["schedule_ms"] = double(schedulingNs) / 1e6;
        state.counters[mode == SharedTimersStopped ? "stop_ms" : "cancel_ms"] = msecs(empty - cancelled);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

static void BM_TimersAtScale(benchmark::State& state)
{
    runAtScale(state, Timers);
}

static void BM_SharedTimersAtScale(benchmark::State& state)
{
    runAtScale(state, SharedTimers);
}

static void BM_SharedTimersStopAtScale(benchmark::State& state)
{
    runAtScale(state, SharedTimersStopped);
}

static void BM_ThreadEachAtScale(benchmark::State& state)
{
    runAtScale(state, ThreadEach);
}

BENCHMARK(BM_BareSemaphoreWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeriodicScheduleWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScheduledActivityRuns)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelReachesWaitingActivity)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadPerActivity)
    ->ArgName("activities")
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The floor and the shared timers at each count; a thread each at the smallest only.
static void atScale(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("activities")->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TimersAtScale)->Apply(atScale)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SharedTimersAtScale)->Apply(atScale)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SharedTimersStopAtScale)->Apply(atScale)->Arg(100000);
BENCHMARK(BM_ThreadEachAtScale)->Apply(atScale)->Arg(1000);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "bench_scheduler.moc"
