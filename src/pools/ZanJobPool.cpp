// SPDX-License-Identifier: MIT
#include <zanbase/ZanJobPool.h>

#include "../core/zanheld_p.h"
#include "../core/zanracedetector_p.h"
#include "zanjobpool_p.h"

#include <QList>

#include <algorithm>
#include <atomic>

// What the QThreadPool runs for a job: holds a strong pointer to the job until the job has
// run, so the job's shared pointers stay its only owners (the QThreadPool's automatic
// deletion is off for it). A runner of a forced start or tryStart() deletes itself once its
// job has run. A runner of a plain start stays in the pool's list: the worker only marks it
// done (a plain store, no read-modify-write), and the sweep that finds it done puts it among
// the sweeping thread's spare runners, which that thread's next plain starts reuse; so a
// plain start allocates nothing of its own once the pool has run a while.
class ZanJobRunner : public QRunnable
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

    // The list's side: written only before the runner is queued and by the thread holding
    // the list, and only read by the worker.
    ZanJob* key = nullptr; // for comparison only; the job may be gone
    // The next older runner in the pool's list (or among the spares); written before the
    // runner is pushed, then only by the thread holding the list (queuedMutex).
    ZanJobRunner* next = nullptr;
    bool listed = false;

    QSharedPointer<ZanJob> job;

private:
    std::atomic<int> state{Queued};
};

namespace {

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

} // namespace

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

namespace {

// A runner for `job`, a spare one when the thread has one.
ZanJobRunner* runnerFor(QSharedPointer<ZanJob>&& job, bool listed)
{
    Spares& s = spares;
    ZanJobRunner* runner = s.first;
    if (runner) {
        s.first = runner->next;
        --s.count;
    } else {
        runner = new ZanJobRunner;
    }
    runner->prepare(std::move(job), listed);
    return runner;
}

} // namespace

ZanJobPoolPrivate::~ZanJobPoolPrivate()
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

void ZanJobPoolPrivate::push(ZanJobRunner* runner)
{
    ZanJobRunner* top = head.load(std::memory_order_relaxed);
    do
        runner->next = top;
    while (!head.compare_exchange_weak(top, runner, std::memory_order_release, std::memory_order_relaxed));
}

void ZanJobPoolPrivate::gather()
{
    ZanJobRunner* r = head.exchange(nullptr, std::memory_order_acquire);
    ZanJobRunner* const newest = r;
    ZanJobRunner* oldest = nullptr;
    while (r) {
        ZanJobRunner* next = r->next;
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

template <class F> void ZanJobPoolPrivate::walk(F&& out)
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

void ZanJobPoolPrivate::sweep()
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

ZanJobPool::ZanJobPool(int maxThreads, int expiryTimeout)
    : cancelCounter(QSharedPointer<QAtomicInteger<int>>::create(0))
    , d(new ZanJobPoolPrivate)
{
    if (maxThreads > 0)
        pool.setMaxThreadCount(maxThreads);
    if (expiryTimeout > 0)
        pool.setExpiryTimeout(expiryTimeout);
}

// Every started and queued job runs first; then only the list holds the runners, and the
// private half, which goes before the QThreadPool, releases them.
ZanJobPool::~ZanJobPool()
{
    pool.waitForDone();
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
    d->push(runner);
    pool.start(runner, priority);
    // Every few starts one thread sweeps; the others go on.
    // The count is only a hint: it is not read-modify-written, so concurrent starts may miss
    // a step.
    const int pushes = d->pushes.load(std::memory_order_relaxed) + 1;
    d->pushes.store(pushes, std::memory_order_relaxed);
    if (pushes >= ZanJobPoolPrivate::SweepEvery && d->queuedMutex.tryLock()) {
        d->sweep();
        d->queuedMutex.unlock();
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
        QMutexLocker locker(&d->queuedMutex);
        d->gather();
        // In start order, so each queued runner is found near the front of the queue.
        // tryTake() fails for a runner that a worker has already taken: it runs.
        d->walk([&](ZanJobRunner* runner) {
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
    QMutexLocker locker(&d->queuedMutex);
    d->gather();
    int count = 0;
    d->walk([&](const ZanJobRunner* runner) {
        count += !runner->started();
        return false;
    });
    return count;
}
