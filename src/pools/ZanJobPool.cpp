// SPDX-License-Identifier: MIT
#include <zanbase/ZanJobPool.h>

#include "../core/zanhazard_p.h"
#include "../core/zanracedetector_p.h"

#include <QList>

#include <algorithm>
#include <atomic>

namespace {

const int FirstSweep = 64;

// What the QThreadPool runs for a job: holds a strong pointer to the job until the job has
// run, so the job's shared pointers stay its only owners. The runner itself is shared by the
// worker that runs it and, for plain starts, the pool's list; the last of them deletes it
// (the QThreadPool's automatic deletion is off for it).
class ZanJobRunner : public QRunnable
{
public:
    ZanJobRunner(QSharedPointer<ZanJob> job, bool listed)
        : key(job.data())
        , job(std::move(job))
        , refs(listed ? 2 : 1)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        // The pool's queue hands this runner over inside Qt, out of the race detector's sight.
        zanHandOverReceived(this);
        started.storeRelaxed(1);
        job->run();
        // Released before the worker reports itself idle: the job (when this was its last
        // pointer) is destroyed before waitAll() or the pool's destructor can return.
        job.reset();
        release();
    }

    // Drops one share; the last one deletes the runner. Nothing touches it afterwards.
    void release()
    {
        if (!refs.deref())
            delete this;
    }

    // Only the listing side may ask: true once the worker has let go.
    bool done() const { return refs.loadAcquire() == 1; }

    ZanJob* const key; // for comparison only; the job may be gone
    QSharedPointer<ZanJob> job;
    // The next older runner in the pool's list; written before the runner is pushed, then
    // only by the thread holding the list (queuedMutex).
    ZanJobRunner* next = nullptr;
    // Set once a worker has taken the runner: it is no longer queued.
    QAtomicInt started;

private:
    QAtomicInt refs;
};

// The pool's list of the runners of plain starts (the class has no room for it, so it lives
// in the pool's side record, made with the pool and never replaced while it lives): a stack
// that start() pushes onto without a lock; cancel(), clear() and the sweep take it whole
// under queuedMutex and push back what they keep.
struct Listed : ZanHazardNode
{
    std::atomic<ZanJobRunner*> head{nullptr};
    // Pushes since the last sweep, and how many make the next one.
    std::atomic<int> pushes{0};
    std::atomic<int> sweepAt{FirstSweep};

    ~Listed() override
    {
        for (ZanJobRunner* r = head.load(std::memory_order_acquire); r;) {
            ZanJobRunner* next = r->next;
            r->release();
            r = next;
        }
    }

    void push(ZanJobRunner* first, ZanJobRunner* last)
    {
        ZanJobRunner* top = head.load(std::memory_order_relaxed);
        do
            last->next = top;
        while (!head.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
    }

    // The whole list, oldest first.
    QVector<ZanJobRunner*> take()
    {
        QVector<ZanJobRunner*> runners;
        for (ZanJobRunner* r = head.exchange(nullptr, std::memory_order_acquire); r; r = r->next)
            runners.append(r);
        std::reverse(runners.begin(), runners.end());
        return runners;
    }

    // Puts back `kept` (oldest first) below whatever was pushed meanwhile, and releases the
    // runners whose job has run.
    void keep(const QVector<ZanJobRunner*>& runners)
    {
        ZanJobRunner* first = nullptr;
        ZanJobRunner* last = nullptr;
        int count = 0;
        for (ZanJobRunner* r : runners) {
            if (r->done()) {
                r->release();
                continue;
            }
            r->next = first;
            first = r;
            if (!last)
                last = r;
            ++count;
        }
        if (first)
            push(first, last);
        pushes.store(0, std::memory_order_relaxed);
        sweepAt.store(std::max(FirstSweep, 2 * count), std::memory_order_relaxed);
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
    if (force) {
        QMutexLocker locker(&mutex);
        auto* runner = new ZanJobRunner(std::move(job), false);
        while (!pool.tryStart(runner))
            pool.setMaxThreadCount(pool.maxThreadCount() + 1);
        return;
    }
    auto* runner = new ZanJobRunner(std::move(job), true);
    Listed* list = listOf(this);
    list->push(runner, runner);
    pool.start(runner, priority);
    // Amortised: the list is swept when it has doubled since the last sweep, by one thread;
    // the others go on.
    if (list->pushes.fetch_add(1, std::memory_order_relaxed) + 1 >=
            list->sweepAt.load(std::memory_order_relaxed) &&
        queuedMutex.tryLock()) {
        list->keep(list->take());
        queuedMutex.unlock();
    }
}

bool ZanJobPool::tryStart(QSharedPointer<ZanJob> job)
{
    if (!job)
        return false;
    auto* runner = new ZanJobRunner(std::move(job), false);
    if (pool.tryStart(runner))
        return true;
    runner->release();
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
        QVector<ZanJobRunner*> runners = list->take();
        // In start order, so each queued runner is found near the front of the queue.
        // tryTake() fails for a runner that a worker has already taken: it runs.
        const auto end = std::remove_if(runners.begin(), runners.end(), [&](ZanJobRunner* runner) {
            if (!chosen(runner) || runner->done() || !pool.tryTake(runner))
                return false;
            taken.append(runner);
            return true;
        });
        runners.erase(end, runners.end());
        list->keep(runners);
    }
    // Both shares are ours now. Outside the lock, as the job's destructor may run here.
    qDeleteAll(taken);
}

ZanJobPool::operator unsigned long long() const
{
    return static_cast<unsigned long long>(pool.activeThreadCount());
}

int ZanJobPool::maxThreads() const
{
    return pool.maxThreadCount();
}

int ZanJobPool::expiry() const
{
    return pool.expiryTimeout();
}

int ZanJobPool::queuedCount()
{
    QMutexLocker locker(&queuedMutex);
    Listed* list = listOf(this);
    const QVector<ZanJobRunner*> runners = list->take();
    const int count = int(std::count_if(runners.cbegin(), runners.cend(), [](const ZanJobRunner* runner) {
        return !runner->done() && !runner->started.loadRelaxed();
    }));
    list->keep(runners);
    return count;
}
