// SPDX-License-Identifier: MIT
#pragma once

// Hazard pointers for read paths that take no lock: a reader publishes the node it reads in a
// hazard pointer of its thread, and a retired node is deleted only once no hazard pointer
// names it. docs/architecture.md ("Delegate calls without a lock") gives the protocol and why
// it is safe.
//
// Thread-safety: everything here may be used from any thread. Nodes are owned by whoever
// made them current and, once retired, by the reclaimer.

#include "zanplatform_p.h"

#include <QtGlobal>

#include <atomic>
#include <cstddef>

/// What a reader reaches through a hazard pointer. Immutable while published.
class ZanHazardNode
{
public:
    virtual ~ZanHazardNode();
};

/// Deletes `node` (null is ignored) once no hazard pointer names it, at the latest when the
/// last reader that published it clears its hazard pointer. May delete nodes at once.
void zanRetire(ZanHazardNode* node);

namespace zanhazard {

constexpr int HazardsPerThread = 16;

// One thread's state, in one block so a read touches few cache lines: its hazard pointers,
// which only the thread writes and reclaiming threads read. Taken over by the next thread when
// the thread ends.
struct Local
{
    std::atomic<ZanHazardNode*> hazard[HazardsPerThread] = {};
    // The retirement epoch each hazard pointer was published at, for a caller that keeps it
    // here rather than beside the hazard pointer (see zanEpochOf); the thread's own.
    quint64 epoch[HazardsPerThread] = {};
    std::atomic<bool> inUse{false};
    Local* next = nullptr;
};

// The epoch slot of hazard pointer `hazard` of a thread's block.
inline quint64& zanEpochOf(std::atomic<ZanHazardNode*>* hazard)
{
    static_assert(sizeof(Local::hazard) == sizeof(Local::epoch) &&
                      offsetof(Local, epoch) == offsetof(Local, hazard) + sizeof(Local::hazard),
                  "one epoch per hazard pointer, right after them");
    return *reinterpret_cast<quint64*>(reinterpret_cast<char*>(hazard) + sizeof(Local::hazard));
}

// Reached on every read (the row "delegate call" of scripts/bench.sh is over a quarter slower
// in the default thread-local model).
extern ZAN_HOT_THREAD_LOCAL Local* localState;

// What every read consults.
struct Shared
{
    // Raised by every retirement.
    std::atomic<quint64> retireEpoch{0};
    // Whether retirements use the kernel's expedited membarrier, so readers need no fence.
    // Set once while the library initialises; false before, when both sides fence.
    std::atomic<bool> asymmetric{false};
};
extern Shared shared;

Local* adoptLocal();
void reclaim();

// The platform's fence for retirements (zanhazard_linux.cpp, or zanhazard_portable.cpp where
// the fallbacks are built): registers the process for a fence that every running thread of it
// passes, false when there is none; then issues that fence, false when it could not.
bool registerProcessFence();
bool processFence();

inline Local* threadLocal()
{
    Local* l = localState;
    return Q_LIKELY(l) ? l : adoptLocal();
}

} // namespace zanhazard

/// A free hazard pointer of the thread whose state is `l`, null when all are in use.
inline std::atomic<ZanHazardNode*>* zanFreeHazard(zanhazard::Local* l)
{
    for (auto& h : l->hazard) {
        if (!h.load(std::memory_order_relaxed))
            return &h;
    }
    return nullptr;
}

/// One try at publishing: puts `n`, read from `source`, in the free hazard pointer `free` and
/// tells whether `n` is still current; if so it stays valid until zanClear(free, epoch).
inline bool zanTryPublish(std::atomic<ZanHazardNode*>* free, const std::atomic<ZanHazardNode*>& source,
                          ZanHazardNode* n, quint64& epoch)
{
    using namespace zanhazard;
    // Published, then checked still current: a retirement after the check scans after the
    // publication and so finds it. The epoch is read in between, so a retirement the check
    // misses is seen as a changed epoch by zanClear.
    if (Q_LIKELY(shared.asymmetric.load(std::memory_order_relaxed))) {
        free->store(n, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        epoch = shared.retireEpoch.load(std::memory_order_relaxed);
        return source.load(std::memory_order_acquire) == n;
    }
    free->store(n);
    epoch = shared.retireEpoch.load();
    return source.load() == n;
}

/// Publishes `source`'s current node in the free hazard pointer `free` of the calling thread
/// and returns the node, which stays valid until zanClear(free, epoch).
inline ZanHazardNode* zanPublish(std::atomic<ZanHazardNode*>* free, const std::atomic<ZanHazardNode*>& source,
                                 quint64& epoch)
{
    ZanHazardNode* n = source.load(std::memory_order_acquire);
    bool retried = false;
    while (!zanTryPublish(free, source, n, epoch)) {
        n = source.load(std::memory_order_acquire);
        retried = true;
    }
    // A node given up on here was retired while this slot named it, perhaps after the scan
    // that found it protected: the epoch read with the final node may already count that
    // retirement, so zanClear is made to scan anyway, which deletes the node if nobody else
    // holds it. Without this it would wait for the next retirement, which may never come.
    if (Q_UNLIKELY(retried))
        --epoch;
    return n;
}

/// Publishes `source`'s current node in a hazard pointer of the calling thread and returns
/// the hazard pointer (to be given to zanClear) and, in `node`, the protected node; null when
/// the thread has no hazard pointer left or is ending, so the caller must take its locked path.
inline std::atomic<ZanHazardNode*>* zanProtect(const std::atomic<ZanHazardNode*>& source,
                                               ZanHazardNode*& node, quint64& epoch)
{
    using namespace zanhazard;
    Local* l = threadLocal();
    if (Q_UNLIKELY(!l))
        return nullptr;
    std::atomic<ZanHazardNode*>* free = zanFreeHazard(l);
    if (Q_UNLIKELY(!free))
        return nullptr;
    node = zanPublish(free, source, epoch);
    return free;
}

/// Clears a hazard pointer set by zanProtect; deletes what a retirement during the read kept.
inline void zanClear(std::atomic<ZanHazardNode*>* hazard, quint64 epoch)
{
    using namespace zanhazard;
    if (Q_LIKELY(shared.asymmetric.load(std::memory_order_relaxed))) {
        hazard->store(nullptr, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (Q_UNLIKELY(shared.retireEpoch.load(std::memory_order_relaxed) != epoch))
            reclaim();
    } else {
        hazard->store(nullptr);
        if (shared.retireEpoch.load() != epoch)
            reclaim();
    }
}

/// Holds one node for the scope of a read; `node()` is null when `held()` is false (no
/// hazard pointer left: take the locked path) or the source was null.
class ZanHazardGuard
{
public:
    explicit ZanHazardGuard(const std::atomic<ZanHazardNode*>& source)
        : hazard(zanProtect(source, value, epoch))
    {}
    ~ZanHazardGuard()
    {
        if (hazard)
            zanClear(hazard, epoch);
    }
    bool held() const { return hazard != nullptr; }
    ZanHazardNode* node() const { return hazard ? value : nullptr; }

private:
    Q_DISABLE_COPY(ZanHazardGuard)
    ZanHazardNode* value = nullptr;
    quint64 epoch = 0;
    std::atomic<ZanHazardNode*>* hazard;
};
