#include <zanbase/ZanJobPool.h>

#include "../core/zanracedetector_p.h"

#include <QList>

#include <algorithm>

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
    // Set once a worker has taken the runner: it is no longer queued.
    QAtomicInt started;

private:
    QAtomicInt refs;
};

ZanJobRunner* runnerOf(QRunnable* runnable)
{
    return static_cast<ZanJobRunner*>(runnable);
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
}

ZanJobPool::~ZanJobPool()
{
    // Every started and queued job runs first; then only the list holds the runners.
    pool.waitForDone();
    for (QRunnable* runner : qAsConst(queued))
        runnerOf(runner)->release();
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
    {
        QMutexLocker locker(&queuedMutex);
        if (queued.size() >= sweepAt) {
            // Amortised: the list is swept when it has doubled since the last sweep.
            const auto end = std::remove_if(queued.begin(), queued.end(), [](QRunnable* listed) {
                if (!runnerOf(listed)->done())
                    return false;
                runnerOf(listed)->release();
                return true;
            });
            queued.erase(end, queued.end());
            // Qt 6 sizes are qsizetype; the threshold stays an int, as the class layout has it.
            sweepAt = std::max(FirstSweep, static_cast<int>(2 * queued.size()));
        }
        queued.append(runner);
    }
    pool.start(runner, priority);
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
    QList<QRunnable*> taken;
    {
        QMutexLocker locker(&queuedMutex);
        for (auto it = queued.begin(); it != queued.end();) {
            // tryTake() fails for a runner that a worker has already taken: it runs.
            ZanJobRunner* runner = runnerOf(*it);
            if (runner->key == job.data() && !runner->done() && pool.tryTake(runner)) {
                taken.append(runner);
                it = queued.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Both shares are ours now. Outside the lock, as the job's destructor may run here.
    qDeleteAll(taken);
}

void ZanJobPool::clear()
{
    QList<QRunnable*> taken;
    {
        QMutexLocker locker(&queuedMutex);
        // In start order, so each queued runner is found near the front of the queue.
        for (auto it = queued.begin(); it != queued.end();) {
            ZanJobRunner* runner = runnerOf(*it);
            if (!runner->done() && pool.tryTake(runner)) {
                taken.append(runner);
                it = queued.erase(it);
            } else {
                ++it;
            }
        }
    }
    qDeleteAll(taken);
}

bool ZanJobPool::waitAll(int time, bool cancel)
{
    if (cancel) {
        QMutexLocker locker(&mutex);
        cancelCounter->ref();
    }
    return pool.waitForDone(time);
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
    return int(std::count_if(queued.cbegin(), queued.cend(), [](QRunnable* listed) {
        return !runnerOf(listed)->done() && !runnerOf(listed)->started.loadRelaxed();
    }));
}
