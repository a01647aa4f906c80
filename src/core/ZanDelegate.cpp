// SPDX-License-Identifier: MIT
#include <zanbase/ZanDelegate.h>

#include "zanhazard_p.h"
#include "zanowner_p.h"

// forward() reads without a lock: the delegate's side record points at an immutable slot (the
// reference, its object, and the object already cast to the interface the delegate's calls
// use); a call protects the slot with a hazard pointer, replace() swaps in a new slot and
// retires the old one. docs/architecture.md ("Delegate calls without a lock") says why it is
// safe.

namespace {

using Cast = void* (*)(QObject*);

struct Slot : ZanHazardNode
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

ZanDelegate::Hold::Hold(const ZanDelegate* delegate, Cast cast)
{
    ZanSideRecord* record = zanSideRecordOf(delegate);
    ZanHazardNode* node = nullptr;
    auto published = record ? zanProtect(record->current, node, epoch) : nullptr;
    if (!published) {
        // No hazard pointer left (calls nested that deep) or the thread is ending: hold the
        // object strongly, as target() does.
        QMutexLocker locker(&delegate->mutex);
        strong = delegate->reference->cast<QObject>();
        target = strong ? cast(strong.data()) : nullptr;
        return;
    }
    hazard = published;
    const auto slot = static_cast<const Slot*>(node);
    if (!slot)
        return;
    if (slot->cast == cast) {
        target = slot->target;
        return;
    }
    target = slot->object ? cast(slot->object.data()) : nullptr;
    // The delegate's first call names the cast its calls use; a slot made without it is
    // replaced by a copy with the interface pointer ready (unless replace() got there first),
    // so later calls skip the cast.
    void* none = nullptr;
    record->tag.compare_exchange_strong(none, reinterpret_cast<void*>(cast), std::memory_order_relaxed);
    if (castOf(record) != cast)
        return;
    Slot* copy = makeSlot(slot->reference, cast);
    ZanHazardNode* expected = node;
    if (record->current.compare_exchange_strong(expected, copy, std::memory_order_acq_rel))
        zanRetire(node);
    else
        delete copy;
}

ZanDelegate::Hold::~Hold()
{
    if (hazard)
        zanClear(static_cast<std::atomic<ZanHazardNode*>*>(hazard), epoch);
}
