// SPDX-License-Identifier: MIT
#include "zanhazard_p.h"
#include "zanracedetector_p.h"

#include <algorithm>
#include <mutex>
#include <vector>

ZanHazardNode::~ZanHazardNode() = default;

namespace zanhazard {

namespace {

struct Registry
{
    std::atomic<Local*> threads{nullptr};
    // The blocks of ended threads, for the next new threads, so a new thread takes one without
    // walking the blocks of all the threads alive. Guarded by localsMutex, taken once when a
    // thread first reads and once when it ends.
    std::mutex localsMutex;
    std::vector<Local*> freeLocals;

    // Retired nodes not yet known to be unprotected. One thread reclaims at a time (`busy`);
    // `pending` makes it scan again when another thread asked meanwhile.
    std::mutex retiredMutex;
    std::vector<ZanHazardNode*> retired;
    std::atomic<bool> pending{false};
    std::atomic<bool> busy{false};
};

// Never destroyed: nodes may be retired in other objects' destructors at process exit.
Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

// Set once the thread's state has been freed, while the thread ends.
thread_local bool localGone = false;

// Frees the thread's state and hands its hazard pointers to the next thread when it ends.
struct LocalRelease
{
    bool armed = false;
    ~LocalRelease()
    {
        if (Local* l = localState) {
            l->inUse.store(false, std::memory_order_release);
            Registry& g = registry();
            std::lock_guard<std::mutex> locker(g.localsMutex);
            g.freeLocals.push_back(l);
        }
        localState = nullptr;
        localGone = true;
    }
};

thread_local LocalRelease localRelease;

} // namespace

ZAN_HOT_THREAD_LOCAL Local* localState = nullptr;
// Not under the race detector, which does not model a fence the kernel makes other threads pass.
#if defined(ZAN_RACE_DETECTOR)
Shared shared{0, false};
#else
Shared shared{0, registerProcessFence()};
#endif

Local* adoptLocal()
{
    if (localGone)
        return nullptr;
    Registry& g = registry();
    Local* t = nullptr;
    {
        std::lock_guard<std::mutex> locker(g.localsMutex);
        if (!g.freeLocals.empty()) {
            t = g.freeLocals.back();
            g.freeLocals.pop_back();
        }
    }
    if (!t) {
        t = new Local;
        Local* head = g.threads.load(std::memory_order_relaxed);
        do
            t->next = head;
        while (
            !g.threads.compare_exchange_weak(head, t, std::memory_order_release, std::memory_order_relaxed));
    }
    t->inUse.store(true, std::memory_order_relaxed);
    localRelease.armed = true;
    localState = t;
    return t;
}

// Deletes every retired node that no hazard pointer names. Safe to call from any thread at
// any time; when another thread is reclaiming, that thread scans once more on our behalf.
void reclaim()
{
    Registry& g = registry();
    g.pending.store(true);
    while (g.pending.load() && !g.busy.exchange(true)) {
        g.pending.store(false);
        std::vector<ZanHazardNode*> candidates;
        {
            std::lock_guard<std::mutex> locker(g.retiredMutex);
            candidates.swap(g.retired);
        }
        std::vector<ZanHazardNode*> named;
        if (!candidates.empty()) {
            for (Local* t = g.threads.load(); t; t = t->next)
                for (const auto& hazard : t->hazard)
                    if (ZanHazardNode* n = hazard.load())
                        named.push_back(n);
            std::sort(named.begin(), named.end());
        }
        const auto unprotected = std::partition(candidates.begin(), candidates.end(), [&](ZanHazardNode* n) {
            return std::binary_search(named.begin(), named.end(), n);
        });
        if (unprotected != candidates.begin()) {
            std::lock_guard<std::mutex> locker(g.retiredMutex);
            g.retired.insert(g.retired.end(), candidates.begin(), unprotected);
        }
        g.busy.store(false);
        // Outside every lock: deleting a node may destroy a service object, which may read
        // through hazard pointers or retire nodes itself.
        for (auto it = unprotected; it != candidates.end(); ++it)
            delete *it;
    }
}

} // namespace zanhazard

void zanRetire(ZanHazardNode* node)
{
    using namespace zanhazard;
    if (!node)
        return;
    Registry& g = registry();
    {
        std::lock_guard<std::mutex> locker(g.retiredMutex);
        g.retired.push_back(node);
    }
    shared.retireEpoch.fetch_add(1);
    // Orders the epoch before every reader's hazard pointer store that the scan misses.
    if (!shared.asymmetric.load() || !processFence())
        std::atomic_thread_fence(std::memory_order_seq_cst);
    reclaim();
}
