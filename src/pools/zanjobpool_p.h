// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanJobPool.h>

#include <QMutex>

#include <atomic>

class ZanJobRunner;

// A job pool's list of the runners of its plain starts, so that cancel() and clear() can take
// queued ones out of the QThreadPool. Owned by the pool; made with it and deleted after the
// pool has waited for every job.
//
// start() pushes onto `head` without a lock; the rest is for the thread holding queuedMutex,
// which gathers what was pushed behind the older runners, oldest first. Worker threads never
// touch the list: a runner that has run stays listed (small, its job already released) until
// a sweep takes it out. Jobs mostly run in start order, so the runners that are done gather at
// the front: a sweep every few starts takes them from there (a few steps), and a walk over the
// whole list when it has doubled since the last one takes the rest, so the list stays at most
// about twice the queued starts. queuedMutex is taken before the QThreadPool's own lock and
// never held while a job runs or is destroyed.
class ZanJobPoolPrivate
{
public:
    // The list's first full walk comes at this length; start() sweeps every SweepEvery starts.
    static constexpr int FirstSweep = 64;
    static constexpr int SweepEvery = 32;

    ZanJobPoolPrivate() = default;
    ~ZanJobPoolPrivate();

    void push(ZanJobRunner* runner);
    // Moves what was pushed behind the gathered runners. Under queuedMutex, as are the rest.
    void gather();
    // Takes out every gathered runner `out(runner)` says (it then owns the list's share), in
    // start order, and lets go of the done ones; a new walk is due when the list has doubled.
    template <class F> void walk(F&& out);
    // The sweep of start(): lets go of the done runners at the front, or of all when due.
    void sweep();

    QMutex queuedMutex;
    std::atomic<ZanJobRunner*> head{nullptr};
    // Pushes since the last sweep; only a hint (see start()).
    std::atomic<int> pushes{0};
    // Under queuedMutex: the gathered runners, oldest first, their number, and the number
    // that makes the next walk.
    ZanJobRunner* first = nullptr;
    ZanJobRunner* last = nullptr;
    int count = 0;
    int walkAt = FirstSweep;

    Q_DISABLE_COPY(ZanJobPoolPrivate)
};

// Read access to a job pool's inner state that its public interface does not show, for the
// job pool set's status and the pool's tests; not installed. Thread-safe: the counter is
// atomic, the QThreadPool locks itself, and the queued starts are counted under their lock.
struct ZanJobPoolAccess
{
    // How often waitAll(…, true) has raised the pool's cancel counter.
    static int cancelCount(const ZanJobPool& pool) { return pool.cancelCounter->loadRelaxed(); }
    // The current maximum thread count.
    static int maxThreads(const ZanJobPool& pool) { return pool.pool.maxThreadCount(); }
    // The expiry time-out of idle workers (milliseconds).
    static int expiry(const ZanJobPool& pool) { return pool.pool.expiryTimeout(); }
    // The plain starts still waiting for a worker.
    static int queuedCount(ZanJobPool& pool) { return pool.queuedCount(); }
};
