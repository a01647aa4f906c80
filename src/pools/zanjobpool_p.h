// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanJobPool.h>

// Read access to a job pool's inner state that its public interface does not show, for the
// pool's tests; not installed. Thread-safe: the counter is atomic.
struct ZanJobPoolAccess
{
    // How often waitAll(…, true) has raised the pool's cancel counter.
    static int cancelCount(const ZanJobPool& pool) { return pool.cancelCounter->loadRelaxed(); }
};
