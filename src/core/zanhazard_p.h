// SPDX-License-Identifier: MIT
#pragma once

// Hazard pointers for read paths that take no lock: a reader publishes the node it reads in a
// hazard pointer of its thread, and a retired node is deleted only once no hazard pointer
// names it. docs/architecture.md ("Delegate calls without a lock") gives the protocol and why
// it is safe.
//
// Side records: an object whose public layout has no room for an atomic pointer (a delegate,
// the bus) keeps one in a side record found by its address; a thread caches the records it
// used, so finding one takes no lock either.
//
// Thread-safety: everything here may be used from any thread. Nodes are owned by whoever
// made them current and, once retired, by the reclaimer.

#include <QtGlobal>

#include <atomic>

/// What a reader reaches through a hazard pointer. Immutable while published.
class ZanHazardNode
{
public:
    virtual ~ZanHazardNode();
};

/// An owner's side record. Records are never freed, only reused for later owners, so a stale
/// pointer to one is always safe to read; `owner` tells whose it is now.
struct ZanSideRecord
{
    std::atomic<const void*> owner{nullptr};
    std::atomic<ZanHazardNode*> current{nullptr};
    /// Free for the owner's kind to use (the delegate keeps its calls' cast there).
    std::atomic<void*> tag{nullptr};
    ZanSideRecord* nextFree = nullptr;
};

/// Gives `owner` a side record whose current node is `initial`.
void zanAttachSideRecord(const void* owner, ZanHazardNode* initial);
/// Takes `owner`'s side record away and returns its current node, for the caller to retire.
ZanHazardNode* zanDetachSideRecord(const void* owner);

/// Deletes `node` (null is ignored) once no hazard pointer names it, at the latest when the
/// last reader that published it clears its hazard pointer. May delete nodes at once.
void zanRetire(ZanHazardNode* node);

namespace zanhazard {

constexpr int HazardsPerThread = 16;
constexpr int CacheSize = 32;

// One thread's hazard pointers, on cache lines of their own.
struct alignas(64) ThreadHazards
{
    std::atomic<ZanHazardNode*> hazard[HazardsPerThread] = {};
    std::atomic<bool> inUse{false};
    ThreadHazards* next = nullptr;
};

struct CacheEntry
{
    const void* owner;
    ZanSideRecord* record;
};

// The calling thread's state; only the thread touches it.
struct Local
{
    ThreadHazards* hazards = nullptr;
    CacheEntry cache[CacheSize] = {};
};

// Reached on every read, so in the initial-exec model (9 bytes of static TLS).
extern __attribute__((tls_model("initial-exec"))) thread_local Local* localState;

// Whether retirements use the kernel's expedited membarrier, so readers need no fence. Set
// once while the library initialises; false before, when both sides fence.
extern std::atomic<bool> asymmetric;
// Raised by every retirement.
extern std::atomic<quint64> retireEpoch;

Local* adoptLocal();
ZanSideRecord* lookUp(const void* owner, Local* local);
void reclaim();

inline Local* threadLocal()
{
    Local* l = localState;
    return Q_LIKELY(l) ? l : adoptLocal();
}

inline int cacheIndex(const void* owner)
{
    return int((quintptr(owner) * quintptr(0x9E3779B97F4A7C15ull)) >> (sizeof(quintptr) * 8 - 5));
}

} // namespace zanhazard

/// `owner`'s side record, null when it has none. Lock-free when the calling thread found it
/// before.
inline ZanSideRecord* zanSideRecordOf(const void* owner)
{
    using namespace zanhazard;
    Local* l = threadLocal();
    if (Q_LIKELY(l)) {
        const CacheEntry& entry = l->cache[cacheIndex(owner)];
        if (Q_LIKELY(entry.owner == owner && entry.record->owner.load(std::memory_order_acquire) == owner))
            return entry.record;
    }
    return lookUp(owner, l);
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
    std::atomic<ZanHazardNode*>* free = nullptr;
    for (auto& h : l->hazards->hazard) {
        if (!h.load(std::memory_order_relaxed)) {
            free = &h;
            break;
        }
    }
    if (Q_UNLIKELY(!free))
        return nullptr;
    const bool fenceless = asymmetric.load(std::memory_order_relaxed);
    ZanHazardNode* n = source.load(std::memory_order_acquire);
    bool retried = false;
    for (;;) {
        // Published, then checked still current: a retirement after the check scans after
        // the publication and so finds it. The epoch is read in between, so a retirement the
        // check misses is seen as a changed epoch by zanClear.
        if (fenceless) {
            free->store(n, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            free->store(n);
        }
        epoch = retireEpoch.load(fenceless ? std::memory_order_relaxed : std::memory_order_seq_cst);
        ZanHazardNode* again = source.load(fenceless ? std::memory_order_acquire : std::memory_order_seq_cst);
        if (again == n)
            break;
        n = again;
        retried = true;
    }
    // A node given up on here was retired while this slot named it, perhaps after the scan
    // that found it protected: the epoch read with the final node may already count that
    // retirement, so zanClear is made to scan anyway, which deletes the node if nobody else
    // holds it. Without this it would wait for the next retirement, which may never come.
    if (retried)
        --epoch;
    node = n;
    return free;
}

/// Clears a hazard pointer set by zanProtect; deletes what a retirement during the read kept.
inline void zanClear(std::atomic<ZanHazardNode*>* hazard, quint64 epoch)
{
    using namespace zanhazard;
    if (asymmetric.load(std::memory_order_relaxed)) {
        hazard->store(nullptr, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (retireEpoch.load(std::memory_order_relaxed) != epoch)
            reclaim();
    } else {
        hazard->store(nullptr);
        if (retireEpoch.load() != epoch)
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
