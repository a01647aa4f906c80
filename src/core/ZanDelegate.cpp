// SPDX-License-Identifier: MIT
#include <zanbase/ZanDelegate.h>

#include "zanhazard_p.h"
#include "zanowner_p.h"

#include <new>

// forward() reads without a lock: the delegate's side record points at an immutable slot (the
// reference, its object, and the object already cast to the interface the delegate's calls
// use); a call protects the slot with a hazard pointer, replace() swaps in a new slot and
// retires the old one. docs/architecture.md ("Delegate calls without a lock") says why it is
// safe.

namespace {

using Cast = void* (*)(QObject*);

// On one cache line, so a call reads one line of it.
struct alignas(64) Slot : ZanHazardNode
{
    QSharedPointer<ZanReference> reference;
    QSharedPointer<QObject> object;
    // `target` is `object` cast by `cast`, made once for the cast the delegate's calls use.
    Cast cast = nullptr;
    void* target = nullptr;
};

Slot* makeSlot(const QSharedPointer<ZanReference>& reference, Cast cast)
{
    auto slot = new Slot;
    slot->reference = reference;
    slot->object = reference->cast<QObject>();
    slot->cast = cast;
    slot->target = cast && slot->object ? cast(slot->object.data()) : nullptr;
    return slot;
}

// The cast the delegate's calls use, kept in the record's tag; set by the first call.
Cast castOf(const ZanSideRecord* record)
{
    return reinterpret_cast<Cast>(record->tag.load(std::memory_order_relaxed));
}

// The delegate's first call names the cast its calls use; a slot made without it is replaced
// by a copy with the interface pointer ready (unless replace() got there first), so later
// calls skip the cast. Returns `node`'s object cast by `cast`.
void* adoptCast(ZanSideRecord* record, ZanHazardNode* node, Cast cast)
{
    const auto slot = static_cast<const Slot*>(node);
    void* reached = slot->object ? cast(slot->object.data()) : nullptr;
    if (!record)
        return reached;
    void* none = nullptr;
    record->tag.compare_exchange_strong(none, reinterpret_cast<void*>(cast), std::memory_order_relaxed);
    if (castOf(record) != cast)
        return reached;
    Slot* copy = makeSlot(slot->reference, cast);
    ZanHazardNode* expected = node;
    if (record->current.compare_exchange_strong(expected, copy, std::memory_order_acq_rel))
        zanRetire(node);
    else
        delete copy;
    return reached;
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
    zanAttachSideRecord(this, makeSlot(this->reference, nullptr));
}

ZanDelegate::~ZanDelegate()
{
    zanRetire(zanDetachSideRecord(this));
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
    ZanSideRecord* record = zanSideRecordOf(this);
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        this->reference.swap(reference);
        if (record)
            previous = record->current.exchange(makeSlot(this->reference, castOf(record)));
    }
    zanRetire(previous);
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

// The common path: the thread has its state and has used this delegate before, it has a free
// hazard pointer, and the current slot is made for this cast. It calls nothing, so it needs no
// saved registers, and it writes the caller's frame only at the end: stores into the frame
// ahead of the loads here can stall them when their addresses agree in the low bits.
ZanDelegate::Hold::Hold(const ZanDelegate* delegate, Cast cast)
{
    using namespace zanhazard;
    Local* l = localState;
    if (Q_UNLIKELY(!l)) {
        enterSlowly(delegate, cast);
        return;
    }
    const CacheEntry& entry = l->cache[cacheIndex(delegate)];
    ZanSideRecord* record = entry.record;
    std::atomic<ZanHazardNode*>* free = zanFreeHazard(l);
    if (Q_UNLIKELY(entry.owner != delegate || !free ||
                   record->owner.load(std::memory_order_acquire) != delegate)) {
        enterSlowly(delegate, cast);
        return;
    }
    ZanHazardNode* node = record->current.load(std::memory_order_acquire);
    quint64 seen;
    if (Q_UNLIKELY(!zanTryPublish(free, record->current, node, seen))) {
        republish(delegate, cast, free);
        return;
    }
    const auto slot = static_cast<const Slot*>(node);
    if (Q_UNLIKELY(!slot || slot->cast != cast)) {
        adopt(delegate, cast, free, seen, node);
        return;
    }
    target = slot->target;
    hazard = free;
    epoch = seen;
}

// Any path: finds the record (the thread's first call through the delegate fills its cache),
// publishes the current slot, or holds the object strongly when that cannot be done.
void ZanDelegate::Hold::enterSlowly(const ZanDelegate* delegate, Cast cast)
{
    ZanSideRecord* record = zanSideRecordOf(delegate);
    ZanHazardNode* node = nullptr;
    quint64 seen = 0;
    auto published = record ? zanProtect(record->current, node, seen) : nullptr;
    if (!published) {
        holdStrongly(delegate, cast);
        return;
    }
    adopt(delegate, cast, published, seen, node);
}

// `published` names a slot that replace() took away meanwhile: publishes the current one.
void ZanDelegate::Hold::republish(const ZanDelegate* delegate, Cast cast, void* published)
{
    const auto free = static_cast<std::atomic<ZanHazardNode*>*>(published);
    ZanSideRecord* record = zanSideRecordOf(delegate);
    if (!record) {
        // The delegate is going away under the call; the epoch forces a scan for the slot.
        zanClear(free, ~quint64(0));
        holdStrongly(delegate, cast);
        return;
    }
    quint64 seen = 0;
    ZanHazardNode* node = zanPublish(free, record->current, seen, true);
    adopt(delegate, cast, published, seen, node);
}

// The slot `node` is published in `published`: reaches its object by `cast`.
void ZanDelegate::Hold::adopt(const ZanDelegate* delegate, Cast cast, void* published, quint64 seen,
                              void* node)
{
    const auto slot = static_cast<const Slot*>(static_cast<ZanHazardNode*>(node));
    target = !slot ? nullptr
             : slot->cast == cast
                 ? slot->target
                 : adoptCast(zanSideRecordOf(delegate), static_cast<ZanHazardNode*>(node), cast);
    hazard = published;
    epoch = seen;
}

// No hazard pointer left (calls nested that deep) or the thread is ending: hold the object
// strongly, as target() does.
void ZanDelegate::Hold::holdStrongly(const ZanDelegate* delegate, Cast cast)
{
    hazard = nullptr;
    epoch = 0;
    new (&strong) QSharedPointer<QObject>;
    QMutexLocker locker(&delegate->mutex);
    strong = delegate->reference->cast<QObject>();
    target = strong ? cast(strong.data()) : nullptr;
}

ZanDelegate::Hold::~Hold()
{
    if (Q_LIKELY(hazard))
        zanClear(static_cast<std::atomic<ZanHazardNode*>*>(hazard), epoch);
    else
        dropStrong();
}

void ZanDelegate::Hold::dropStrong()
{
    strong.~QSharedPointer<QObject>();
}
