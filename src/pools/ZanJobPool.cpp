// SPDX-License-Identifier: MIT
#include <zanbase/ZanJobPool.h>

#include "../core/zanhazard_p.h"
#include "../core/zanheld_p.h"
#include "../core/zanracedetector_p.h"

#include <QList>

#include <algorithm>
#include <atomic>

namespace {

// The list's first full walk comes at this length; start() sweeps every SweepEvery starts.
const int FirstSweep = 64;
const int SweepEvery = 32;

// What the QThreadPool runs for a job: holds a strong pointer to the job until the job has
// run, so the job's shared pointers stay its only owners (the QThreadPool's automatic
// deletion is off for it). A runner of a forced start or tryStart() deletes itself once its
// job has run. A runner of a plain start stays in the pool's list: the worker only marks it
// done (a plain store, no read-modify-write), and the sweep that finds it done puts it among
// the sweeping thread's spare runners, which that thread's next plain starts reuse; so a
// plain start allocates nothing of its own once the pool has run a while.
class alignas(64) ZanJobRunner : public QRunnable
{
public:
    enum State
    {
        Queued,
        Running,
        Done
    };

    ZanJobRunner() { setAutoDelete(false); }

    // Makes the runner (new or spare) run `job`; nobody else sees it yet.
    void prepare(QSharedPointer<ZanJob>&& job, bool listed)
    {
        key = job.data();
        this->job = std::move(job);
        this->listed = listed;
        next = nullptr;
        state.store(Queued, std::memory_order_relaxed);
    }

    void run() override
    {
        // The pool's queue hands this runner over inside Qt, out of the race detector's sight.
        zanHandOverReceived(this);
        state.store(Running, std::memory_order_relaxed);
        job->run();
        // Released before the worker reports itself idle: the job (when this was its last
        // pointer) is destroyed before waitAll() or the pool's destructor can return.
        job.reset();
        if (!listed) {
            delete this;
            return;
        }
        // The list's side may reuse the runner from here on; nothing touches it after this.
        state.store(Done, std::memory_order_release);
    }

    // Keeps a done runner among the calling thread's spares (or deletes it when they are
    // full). For the list's side only.
    void recycle();

    // For the list's side only: true once the worker has let go.
    bool done() const { return state.load(std::memory_order_acquire) == Done; }
    // For the list's side only: true once a worker has taken it (it is no longer queued).
    bool started() const { return state.load(std::memory_order_relaxed) != Queued; }

    // The first cache line is the list's side: written only before the runner is queued
    // and by the thread holding the list, and only read by the worker. The worker writes the
    // second line alone, so walking the list reads no line a worker has just written but
    // the states it looks at.
    ZanJob* key = nullptr; // for comparison only; the job may be gone
    // The next older runner in the pool's list (or among the spares); written before the
    // runner is pushed, then only by the thread holding the list (queuedMutex).
    ZanJobRunner* next = nullptr;
    bool listed = false;

    alignas(64) QSharedPointer<ZanJob> job;

private:
    std::atomic<int> state{Queued};
};

// A thread's spare runners, at most MaxSpares. Plain data, so reaching it costs no
// initialisation check; SparesRelease frees them when the thread ends and marks them gone,
// so a pool used late in a thread's exit allocates and deletes instead.
const int MaxSpares = 1024;

struct Spares
{
    ZanJobRunner* first;
    int count;
    bool armed;
    bool gone;
};

thread_local Spares spares = {nullptr, 0, false, false};

struct SparesRelease
{
    bool armed = false;
    ~SparesRelease()
    {
        while (ZanJobRunner* r = spares.first) {
            spares.first = r->next;
            delete r;
        }
        spares.count = 0;
        spares.gone = true;
    }
};

thread_local SparesRelease sparesRelease;

void ZanJobRunner::recycle()
{
    Spares& s = spares;
    if (s.gone || s.count >= MaxSpares) {
        delete this;
        return;
    }
    if (!s.armed) {
        // Registers the release at the thread's end.
        sparesRelease.armed = true;
        s.armed = true;
    }
    next = s.first;
    s.first = this;
    ++s.count;
}

// A runner for `job`, a spare one when the thread has one.
ZanJobRunner* runnerFor(QSharedPointer<ZanJob>&& job, bool listed)
{
    Spares& s = spares;
    ZanJobRunner* runner = s.first;
    if (runner) {
        s.first = runner->next;
        --s.count;
        // The next spare's second line was last written by a worker: fetching it now
        // overlaps that transfer with this start's work in the QThreadPool instead of
        // stalling the next start on it.
        if (s.first)
            __builtin_prefetch(&s.first->job, 1);
    } else {
        runner = new ZanJobRunner;
    }
    runner->prepare(std::move(job), listed);
    return runner;
}

// The pool's list of the runners of plain starts (the class has no room for it, so it lives
// in the pool's side record, made with the pool and never replaced while it lives). start()
// pushes onto `head` without a lock; the rest is for the thread holding queuedMutex, which
// gathers what was pushed behind the older runners, oldest first. Jobs mostly run in start
// order, so the runners that are done gather at the front: a sweep every few starts takes
// them from there (a few steps), and a walk over the whole list when it has doubled since
// the last one takes the rest, so the list stays at most about twice the queued starts.
struct Listed : ZanHazardNode
{
    std::atomic<ZanJobRunner*> head{nullptr};
    // Pushes since the last sweep.
    std::atomic<int> pushes{0};

    // Under queuedMutex: the gathered runners, oldest first, their number, and the number
    // that makes the next walk.
    ZanJobRunner* first = nullptr;
    ZanJobRunner* last = nullptr;
    int count = 0;
    int walkAt = FirstSweep;

    ~Listed() override
    {
        gather();
        for (ZanJobRunner* r = first; r;) {
            ZanJobRunner* next = r->next;
            // The pool has waited, so every runner is done; reading that pairs with the
            // worker's last store to it.
            const bool finished = r->done();
            Q_ASSERT(finished);
            Q_UNUSED(finished)
            delete r;
            r = next;
        }
    }

    void push(ZanJobRunner* runner)
    {
        ZanJobRunner* top = head.load(std::memory_order_relaxed);
        do
            runner->next = top;
        while (
            !head.compare_exchange_weak(top, runner, std::memory_order_release, std::memory_order_relaxed));
    }

    // Moves what was pushed behind the gathered runners.
    void gather()
    {
        ZanJobRunner* r = head.exchange(nullptr, std::memory_order_acquire);
        ZanJobRunner* const newest = r;
        ZanJobRunner* oldest = nullptr;
        while (r) {
            ZanJobRunner* next = r->next;
            // Its state is read soon, from the line its worker writes: fetched now, all the
            // gathered runners' states arrive together rather than one after the other.
            __builtin_prefetch(&r->job);
            r->next = oldest;
            oldest = r;
            r = next;
            ++count;
        }
        if (!oldest)
            return;
        (last ? last->next : first) = oldest;
        last = newest;
    }

    // Takes out every gathered runner `out(runner)` says (it then owns the list's share), in
    // start order, and recycles the done ones; a new walk is due when the list has doubled.
    template <class F> void walk(F&& out)
    {
        ZanJobRunner** link = &first;
        last = nullptr;
        while (ZanJobRunner* r = *link) {
            if (r->done()) {
                *link = r->next;
                --count;
                r->recycle();
            } else if (out(r)) {
                *link = r->next;
                --count;
            } else {
                last = r;
                link = &r->next;
            }
        }
        walkAt = std::max(FirstSweep, 2 * count);
    }

    // The sweep of start(): recycles the done runners at the front, or all when due.
    void sweep()
    {
        pushes.store(0, std::memory_order_relaxed);
        gather();
        if (count >= walkAt) {
            walk([](ZanJobRunner*) { return false; });
            return;
        }
        while (first && first->done()) {
            ZanJobRunner* r = first;
            first = r->next;
            if (!first)
                last = nullptr;
            --count;
            r->recycle();
        }
    }
};

Listed* listOf(const ZanJobPool* pool)
{
    ZanSideRecord* record = zanSideRecordOf(pool);
    return static_cast<Listed*>(record->current.load(std::memory_order_acquire));
}

} // namespace

ZanJobPool::ZanJobPool(int maxThreads, int expiryTimeout)
    : cancelCounter(QSharedPointer<QAtomicInteger<int>>::create(0))
    , sweepAt(FirstSweep)
{
    if (maxThreads > 0)
        pool.setMaxThreadCount(maxThreads);
    if (expiryTimeout > 0)
        pool.setExpiryTimeout(expiryTimeout);
    zanAttachSideRecord(this, new Listed);
}

ZanJobPool::~ZanJobPool()
{
    // Every started and queued job runs first; then only the list holds the runners, and
    // retiring it releases them.
    pool.waitForDone();
    zanRetire(zanDetachSideRecord(this));
}

void ZanJobPool::start(QSharedPointer<ZanJob> job, bool force, int priority)
{
    if (!job)
        return;
    // A job of an unloadable plug-in's class keeps its file mapped while it waits or runs.
    zanNoteJob(job);
    if (force) {
        QMutexLocker locker(&mutex);
        ZanJobRunner* runner = runnerFor(std::move(job), false);
        while (!pool.tryStart(runner))
            pool.setMaxThreadCount(pool.maxThreadCount() + 1);
        return;
    }
    ZanJobRunner* runner = runnerFor(std::move(job), true);
    Listed* list = listOf(this);
    list->push(runner);
    pool.start(runner, priority);
    // Every few starts one thread sweeps; the others go on.
    // The count is only a hint: it is not read-modify-written, so concurrent starts may miss
    // a step.
    const int pushes = list->pushes.load(std::memory_order_relaxed) + 1;
    list->pushes.store(pushes, std::memory_order_relaxed);
    if (pushes >= SweepEvery && queuedMutex.tryLock()) {
        list->sweep();
        queuedMutex.unlock();
    }
}

bool ZanJobPool::tryStart(QSharedPointer<ZanJob> job)
{
    if (!job)
        return false;
    zanNoteJob(job);
    ZanJobRunner* runner = runnerFor(std::move(job), false);
    if (pool.tryStart(runner))
        return true;
    delete runner;
    return false;
}

void ZanJobPool::cancel(QSharedPointer<ZanJob> job)
{
    if (!job)
        return;
    withdraw([&](const ZanJobRunner* runner) { return runner->key == job.data(); });
}

void ZanJobPool::clear()
{
    withdraw([](const ZanJobRunner*) { return true; });
}

bool ZanJobPool::waitAll(int time, bool cancel)
{
    if (cancel) {
        QMutexLocker locker(&mutex);
        cancelCounter->ref();
    }
    return pool.waitForDone(time);
}

template <class F> void ZanJobPool::withdraw(F&& chosen)
{
    QList<QRunnable*> taken;
    {
        QMutexLocker locker(&queuedMutex);
        Listed* list = listOf(this);
        list->gather();
        // In start order, so each queued runner is found near the front of the queue.
        // tryTake() fails for a runner that a worker has already taken: it runs.
        list->walk([&](ZanJobRunner* runner) {
            if (!chosen(runner) || !pool.tryTake(runner))
                return false;
            taken.append(runner);
            return true;
        });
    }
    // They are ours now. Outside the lock, as the job's destructor may run here.
    qDeleteAll(taken);
}

ZanJobPool::operator unsigned long long() const
{
    return static_cast<unsigned long long>(pool.activeThreadCount());
}

int ZanJobPool::queuedCount()
{
    QMutexLocker locker(&queuedMutex);
    Listed* list = listOf(this);
    list->gather();
    int count = 0;
    list->walk([&](const ZanJobRunner* runner) {
        count += !runner->started();
        return false;
    });
    return count;
}
