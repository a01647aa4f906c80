#include <zanbase/ZanJobPool.h>

#include <QList>

// What the QThreadPool runs for a job: holds a strong pointer to the job until the job has
// run, so the job's shared pointers stay its only owners. The QThreadPool deletes the runner
// (automatic deletion on); the runner never deletes the job itself.
class ZanJobRunner : public QRunnable
{
public:
    ZanJobRunner(ZanJobPool* pool, QSharedPointer<ZanJob> job)
        : pool(pool)
        , job(std::move(job))
    {}

    void run() override
    {
        if (pool)
            pool->forget(job.data(), this);
        job->run();
        // Released here, before the worker reports itself idle: the job (when this was its
        // last pointer) is destroyed before waitAll() or the pool's destructor can return,
        // and outside every lock of the QThreadPool.
        job.reset();
    }

    // The pool that lists this runner as queued, or null when it is not listed.
    ZanJobPool* const pool;
    QSharedPointer<ZanJob> job;
};

ZanJobPool::ZanJobPool(int maxThreads, int expiryTimeout)
    : cancelCounter(QSharedPointer<QAtomicInteger<int>>::create(0))
{
    if (maxThreads > 0)
        pool.setMaxThreadCount(maxThreads);
    if (expiryTimeout > 0)
        pool.setExpiryTimeout(expiryTimeout);
}

ZanJobPool::~ZanJobPool()
{
    // Runners of queued jobs use queuedMutex, a member destroyed before the QThreadPool.
    pool.waitForDone();
}

void ZanJobPool::start(QSharedPointer<ZanJob> job, bool force, int priority)
{
    if (!job)
        return;
    if (force) {
        QMutexLocker locker(&mutex);
        ZanJobRunner* runner = new ZanJobRunner(nullptr, std::move(job));
        while (!pool.tryStart(runner))
            pool.setMaxThreadCount(pool.maxThreadCount() + 1);
        return;
    }
    ZanJob* key = job.data();
    ZanJobRunner* runner = new ZanJobRunner(this, std::move(job));
    {
        // Listed before it is handed over, so the runner always finds its entry to remove.
        QMutexLocker locker(&queuedMutex);
        queued.insert(key, runner);
    }
    pool.start(runner, priority);
}

bool ZanJobPool::tryStart(QSharedPointer<ZanJob> job)
{
    if (!job)
        return false;
    ZanJobRunner* runner = new ZanJobRunner(nullptr, std::move(job));
    if (pool.tryStart(runner))
        return true;
    delete runner;
    return false;
}

void ZanJobPool::cancel(QSharedPointer<ZanJob> job)
{
    if (!job)
        return;
    QList<QRunnable*> taken;
    {
        QMutexLocker locker(&queuedMutex);
        for (auto it = queued.find(job.data()); it != queued.end() && it.key() == job.data();) {
            // A runner that a worker has already taken from the queue is running (it waits
            // for this lock to remove itself): leave it.
            if (pool.tryTake(it.value())) {
                taken.append(it.value());
                it = queued.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: the job's destructor may run here if the caller let go of it.
    qDeleteAll(taken);
}

void ZanJobPool::clear()
{
    QList<QSharedPointer<ZanJob>> keep;
    {
        QMutexLocker locker(&queuedMutex);
        keep.reserve(queued.size());
        for (QRunnable* runner : qAsConst(queued))
            keep.append(static_cast<ZanJobRunner*>(runner)->job);
        pool.clear();
        queued.clear();
    }
    // The cleared jobs whose last pointer was their runner are destroyed here, with no lock
    // held, so a job's destructor may use this pool.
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

void ZanJobPool::forget(ZanJob* job, QRunnable* runner)
{
    QMutexLocker locker(&queuedMutex);
    queued.remove(job, runner);
}
