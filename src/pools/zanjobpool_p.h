// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanJobPool.h>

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
