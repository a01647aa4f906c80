#include <zanbase/ZanDelegate.h>

#include "zanowner_p.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

// The lock-free read path of forward(); docs/architecture.md ("Delegate calls without a lock")
// gives the protocol and why it is safe. In short: every delegate has a side record whose
// `current` points at an immutable slot (the reference, its object and the object already cast
// to the delegate's interface). A call publishes the slot it read in one of its thread's hazard
// pointers and checks that it is still current; replace() swaps in a new slot and retires the
// old one, which is deleted once no hazard pointer names it.

namespace {

using Cast = void* (*)(QObject*);

// What one call reaches. Never changed after it is made current.
struct Slot
{
    QSharedPointer<ZanReference> reference;
    QSharedPointer<QObject> object;
    // `target` is `object` cast by `cast`, made once for the cast the delegate's calls use.
    Cast cast = nullptr;
    void* target = nullptr;
};

// A delegate's side record (ZanDelegate has no field for it). Records are never freed, only
// reused for later delegates, so a thread may keep a pointer to one in its cache: the owner
// check tells it whether the record still belongs to the delegate it calls.
struct Record
{
    std::atomic<const ZanDelegate*> owner{nullptr};
    std::atomic<Slot*> current{nullptr};
    // The cast the delegate's calls use; set by the first call, under the delegate's mutex.
    std::atomic<Cast> cast{nullptr};
    Record* nextFree = nullptr;
};

constexpr int HazardsPerThread = 16;

// One thread's hazard pointers, on cache lines of their own: only the thread writes them,
// reclaiming threads read them. Never freed; a thread that ends leaves them to the next one.
struct alignas(64) ThreadHazards
{
    std::atomic<Slot*> hazard[HazardsPerThread] = {};
    std::atomic<bool> inUse{false};
    ThreadHazards* next = nullptr;
};

// With the kernel's expedited membarrier, retire() makes every running thread of the process
// pass a full fence, so a call needs none of its own: it publishes and clears its hazard
// pointer with plain stores. Without it (or under ThreadSanitizer, which does not model it)
// calls use sequentially consistent stores instead.
bool registerAsymmetricFence()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

struct Registry
{
    const bool asymmetric = registerAsymmetricFence();

    // Guards byDelegate and freeRecords: taken when a delegate is made or destroyed and on a
    // thread's first call through a delegate (or a miss in its cache), never on a cached call.
    std::mutex mutex;
    QHash<const ZanDelegate*, Record*> byDelegate;
    Record* freeRecords = nullptr;

    std::atomic<ThreadHazards*> threads{nullptr};

    // Raised by every retirement; a call that sees it changed across its run reclaims.
    alignas(64) std::atomic<quint64> retireEpoch{0};

    // Retired slots, not yet known to be unprotected. One thread reclaims at a time (`busy`);
    // `pending` makes it scan again when another thread asked meanwhile.
    alignas(64) std::mutex retiredMutex;
    std::vector<Slot*> retired;
    std::atomic<bool> pending{false};
    std::atomic<bool> busy{false};
};

// Never destroyed: delegates may go in other objects' destructors at process exit.
inline Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

constexpr int CacheSize = 32;

struct CacheEntry
{
    const ZanDelegate* delegate;
    Record* record;
};

// The calling thread's state, made by its first call through a delegate and freed when the
// thread ends. Only the thread itself touches it.
struct Local
{
    ThreadHazards* hazards = nullptr;
    CacheEntry cache[CacheSize] = {};
};

// Reached on every call, so in the initial-exec model: one load, no call into the dynamic
// linker. These take 9 bytes of the static TLS block.
__attribute__((tls_model("initial-exec"))) thread_local Local* localState = nullptr;
// Set once the thread's state has been freed, while the thread ends.
__attribute__((tls_model("initial-exec"))) thread_local bool localGone = false;

// Frees the thread's state and hands its hazard pointers to the next thread when it ends.
struct LocalRelease
{
    bool armed = false;
    ~LocalRelease()
    {
        if (Local* l = localState) {
            l->hazards->inUse.store(false, std::memory_order_release);
            delete l;
        }
        localState = nullptr;
        localGone = true;
    }
};

thread_local LocalRelease localRelease;

// The calling thread's state, made on its first call; null while the thread ends.
Local* adoptLocal()
{
    if (localGone)
        return nullptr;
    Registry& g = registry();
    ThreadHazards* t = g.threads.load(std::memory_order_acquire);
    for (; t; t = t->next) {
        bool free = false;
        if (!t->inUse.load(std::memory_order_relaxed) &&
            t->inUse.compare_exchange_strong(free, true, std::memory_order_acquire))
            break;
    }
    if (!t) {
        t = new ThreadHazards;
        t->inUse.store(true, std::memory_order_relaxed);
        ThreadHazards* head = g.threads.load(std::memory_order_relaxed);
        do
            t->next = head;
        while (
            !g.threads.compare_exchange_weak(head, t, std::memory_order_release, std::memory_order_relaxed));
    }
    localRelease.armed = true;
    auto l = new Local;
    l->hazards = t;
    localState = l;
    return l;
}

inline Local* threadLocal()
{
    Local* l = localState;
    return Q_LIKELY(l) ? l : adoptLocal();
}

int cacheIndex(const ZanDelegate* delegate)
{
    return int((quintptr(delegate) * quintptr(0x9E3779B97F4A7C15ull)) >> (sizeof(quintptr) * 8 - 5));
}

// The delegate's record, remembered in the thread's cache (when it has one: `l` may be null).
Record* lookUp(const ZanDelegate* delegate, Local* l)
{
    Registry& g = registry();
    std::lock_guard<std::mutex> locker(g.mutex);
    Record* record = g.byDelegate.value(delegate);
    if (l && record)
        l->cache[cacheIndex(delegate)] = {delegate, record};
    return record;
}

inline Record* recordOf(const ZanDelegate* delegate, Local* l)
{
    if (Q_LIKELY(l)) {
        const CacheEntry& entry = l->cache[cacheIndex(delegate)];
        if (Q_LIKELY(entry.delegate == delegate &&
                     entry.record->owner.load(std::memory_order_acquire) == delegate))
            return entry.record;
    }
    return lookUp(delegate, l);
}

Slot* makeSlot(const QSharedPointer<ZanReference>& reference, Cast cast)
{
    auto slot = new Slot;
    slot->reference = reference;
    slot->object = reference->cast<QObject>();
    slot->cast = cast;
    slot->target = cast && slot->object ? cast(slot->object.data()) : nullptr;
    return slot;
}

// Deletes every retired slot that no hazard pointer names. Safe to call from any thread at any
// time; when another thread is reclaiming, that thread scans once more on our behalf.
void reclaim()
{
    Registry& g = registry();
    g.pending.store(true);
    while (g.pending.load() && !g.busy.exchange(true)) {
        g.pending.store(false);
        std::vector<Slot*> candidates;
        {
            std::lock_guard<std::mutex> locker(g.retiredMutex);
            candidates.swap(g.retired);
        }
        std::vector<Slot*> named;
        if (!candidates.empty()) {
            for (ThreadHazards* t = g.threads.load(); t; t = t->next)
                for (const auto& hazard : t->hazard)
                    if (Slot* s = hazard.load())
                        named.push_back(s);
            std::sort(named.begin(), named.end());
        }
        const auto unprotected = std::partition(candidates.begin(), candidates.end(), [&](Slot* s) {
            return std::binary_search(named.begin(), named.end(), s);
        });
        if (unprotected != candidates.begin()) {
            std::lock_guard<std::mutex> locker(g.retiredMutex);
            g.retired.insert(g.retired.end(), candidates.begin(), unprotected);
        }
        g.busy.store(false);
        // Outside every lock: dropping a slot may destroy a service object, which may call
        // delegates or replace them.
        for (auto it = unprotected; it != candidates.end(); ++it)
            delete *it;
    }
}

void retire(Slot* slot)
{
    if (!slot)
        return;
    Registry& g = registry();
    {
        std::lock_guard<std::mutex> locker(g.retiredMutex);
        g.retired.push_back(slot);
    }
    g.retireEpoch.fetch_add(1);
    // Orders the epoch before every call's hazard pointer stores that the scan does not see.
    if (!g.asymmetric || syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    reclaim();
}

QSharedPointer<ZanReference> orEmpty(QSharedPointer<ZanReference> reference)
{
    if (reference)
        return reference;
    return QSharedPointer<ZanReference>::create(QSharedPointer<QObject>());
}

} // namespace

ZanDelegate::ZanDelegate(QSharedPointer<ZanReference> reference)
    : reference(orEmpty(std::move(reference)))
{
    Registry& g = registry();
    std::lock_guard<std::mutex> locker(g.mutex);
    Record* record = g.freeRecords;
    if (record)
        g.freeRecords = record->nextFree;
    else
        record = new Record;
    record->cast.store(nullptr, std::memory_order_relaxed);
    record->current.store(makeSlot(this->reference, nullptr), std::memory_order_relaxed);
    record->owner.store(this, std::memory_order_release);
    g.byDelegate.insert(this, record);
}

ZanDelegate::~ZanDelegate()
{
    Slot* last = nullptr;
    {
        Registry& g = registry();
        std::lock_guard<std::mutex> locker(g.mutex);
        if (Record* record = g.byDelegate.take(this)) {
            record->owner.store(nullptr, std::memory_order_release);
            last = record->current.exchange(nullptr);
            record->nextFree = g.freeRecords;
            g.freeRecords = record;
        }
    }
    retire(last);
}

ZanDelegate::operator QSharedPointer<ZanReference>() const
{
    QMutexLocker locker(&mutex);
    return reference;
}

ZanDelegate::operator QVariant() const
{
    return interfaceValue;
}

QSharedPointer<ZanReference> ZanDelegate::replace(QSharedPointer<ZanReference> reference)
{
    reference = orEmpty(std::move(reference));
    Record* record = recordOf(this, threadLocal());
    Slot* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        this->reference.swap(reference);
        if (record)
            previous = record->current.exchange(
                makeSlot(this->reference, record->cast.load(std::memory_order_relaxed)));
    }
    retire(previous);
    return reference;
}

QSharedPointer<ZanReference> ZanDelegate::referenceTo(QObject* object)
{
    return QSharedPointer<ZanReference>::create(zanOwnerOf(object));
}

QSharedPointer<ZanReference> ZanDelegate::referenceTo(QSharedPointer<QObject> object)
{
    return QSharedPointer<ZanReference>::create(std::move(object));
}

ZanDelegate::Hold::Hold(const ZanDelegate* delegate, Cast cast)
{
    Local* l = threadLocal();
    Record* record = recordOf(delegate, l);
    std::atomic<Slot*>* free = nullptr;
    if (record && l) {
        for (auto& h : l->hazards->hazard) {
            if (!h.load(std::memory_order_relaxed)) {
                free = &h;
                break;
            }
        }
    }
    if (!free) {
        // No hazard pointer left (calls nested that deep) or the thread is ending: hold the
        // object strongly, as target() does.
        QMutexLocker locker(&delegate->mutex);
        strong = delegate->reference->cast<QObject>();
        target = strong ? cast(strong.data()) : nullptr;
        return;
    }

    Registry& g = registry();
    const bool asymmetric = g.asymmetric;
    Slot* slot = record->current.load(std::memory_order_acquire);
    for (;;) {
        // Published, then checked still current: a replace() that retires the slot after the
        // check scans after the publication and so finds it. The epoch is read in between, so
        // a retirement the check misses is seen as a changed epoch when the call ends.
        if (asymmetric) {
            free->store(slot, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            free->store(slot);
        }
        epoch = g.retireEpoch.load(asymmetric ? std::memory_order_relaxed : std::memory_order_seq_cst);
        Slot* again =
            record->current.load(asymmetric ? std::memory_order_acquire : std::memory_order_seq_cst);
        if (again == slot)
            break;
        slot = again;
    }
    if (!slot) {
        free->store(nullptr, std::memory_order_release);
        return;
    }
    hazard = free;

    if (slot->cast == cast) {
        target = slot->target;
        return;
    }
    target = slot->object ? cast(slot->object.data()) : nullptr;
    // The delegate's first call: make its cast part of every slot from now on, beginning with
    // a copy of the current one, so later calls find the interface pointer ready.
    Cast none = nullptr;
    if (record->cast.load(std::memory_order_relaxed) == nullptr) {
        Slot* previous = nullptr;
        {
            QMutexLocker locker(&delegate->mutex);
            if (record->cast.compare_exchange_strong(none, cast, std::memory_order_relaxed))
                previous = record->current.exchange(makeSlot(delegate->reference, cast));
        }
        retire(previous);
    }
}

ZanDelegate::Hold::~Hold()
{
    if (!hazard)
        return;
    Registry& g = registry();
    // A retirement during the call may have found this hazard pointer and kept its slot:
    // reclaim it now that the call is over.
    if (g.asymmetric) {
        static_cast<std::atomic<Slot*>*>(hazard)->store(nullptr, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (g.retireEpoch.load(std::memory_order_relaxed) != epoch)
            reclaim();
    } else {
        static_cast<std::atomic<Slot*>*>(hazard)->store(nullptr);
        if (g.retireEpoch.load() != epoch)
            reclaim();
    }
}
