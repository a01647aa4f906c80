// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanJob.h>

#include <QAtomicInteger>
#include <QMutex>
#include <QSharedPointer>
#include <QThreadPool>

#include <memory>

class ZanJobPoolPrivate;

/**
 * Runs jobs on a bounded set of reused worker threads (one QThreadPool), with a forced start
 * that grows the pool when no worker is free, and a cancel counter raised by waitAll(…, true).
 *
 * Ownership: a job given as QSharedPointer<ZanJob> is owned by its shared pointers only. The
 * pool hands the QThreadPool a small runnable of its own that holds one more strong pointer
 * to the job until the job has run (or has been cancelled or cleared from the queue), so the
 * job is deleted exactly once, by the last shared pointer, whatever its automatic-deletion
 * setting; the caller may drop its pointer right after start(). The same job may be started
 * more than once. Destroying the pool blocks until every started or queued job has run. The
 * pool owns its private half (the list of its plain starts, for cancel() and clear()).
 *
 * Thread-safety: every operation may be called from any thread. `mutex` serialises forced
 * starts and the raising of the cancel counter, so concurrent forced starts grow the pool one
 * thread at a time. A plain start takes no lock of the pool's own (only the QThreadPool's).
 * Jobs run on the worker threads.
 */
class ZANBASE_EXPORT ZanJobPool
{
public:
    /**
     * `maxThreads` and `expiryTimeout` (milliseconds) count when greater than 0; otherwise
     * QThreadPool's defaults stay.
     */
    ZanJobPool(int maxThreads, int expiryTimeout);
    ~ZanJobPool();

    /**
     * Starts the job, or queues it by `priority` (higher first) until a worker is free. With
     * `force` the job never waits: the maximum thread count is raised one step at a time, and
     * stays raised, until the job runs; `priority` is then not used. A null job is ignored.
     */
    void start(QSharedPointer<ZanJob> job, bool force, int priority);
    /**
     * True when a worker was free (or could be created) and the job now runs; otherwise
     * nothing is queued. False for a null job.
     */
    bool tryStart(QSharedPointer<ZanJob> job);
    /**
     * Removes every queued start of the job that has not begun to run; a running job is not
     * affected.
     */
    void cancel(QSharedPointer<ZanJob> job);
    /** Removes every queued job. */
    void clear();
    /**
     * With `cancel`, raises the cancel counter by one first. True when every job has finished
     * within `time` milliseconds (negative: without limit).
     */
    bool waitAll(int time, bool cancel);

    /** The number of worker threads currently running jobs. */
    operator unsigned long long() const;

private:
    // Read access to inner state for the job pool set's status and the tests
    // (src/pools/zanjobpool_p.h, not installed).
    friend struct ZanJobPoolAccess;

    QSharedPointer<QAtomicInteger<int>> cancelCounter;
    QThreadPool pool;
    QMutex mutex;
    const std::unique_ptr<ZanJobPoolPrivate> d;

    // Takes queued starts of a job `chosen(runner)` selects out of the QThreadPool.
    template <class F> void withdraw(F&& chosen);
    // The plain starts still waiting for a worker (read through ZanJobPoolAccess).
    int queuedCount();

    Q_DISABLE_COPY(ZanJobPool)
};
