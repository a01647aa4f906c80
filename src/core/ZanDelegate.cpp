// SPDX-License-Identifier: MIT
#include <zanbase/ZanDelegate.h>

#include "zandelegate_p.h"
#include "zanowner_p.h"

// forward() reads without a lock: the delegate's private half points at an immutable slot (the
// reference, its object, and the object already cast to the interface the delegate's calls
// use); a call protects the slot with a hazard pointer, replace() swaps in a new slot and
// retires the old one. docs/architecture.md ("Delegate calls without a lock") says why it is
// safe.

namespace {

using Cast = void* (*)(QObject*);

// A call's token with this bit set is a strong pointer held on the locked path.
constexpr quintptr StrongToken = 1;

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

// The delegate's first call names the cast its calls use; a slot made without it is replaced
// by a copy with the interface pointer ready (unless replace() got there first), so later
// calls skip the cast. Returns `node`'s object cast by `cast`.
void* adoptCast(ZanDelegatePrivate* d, ZanHazardNode* node, Cast cast)
{
    const auto slot = static_cast<const Slot*>(node);
    void* reached = slot->object ? cast(slot->object.data()) : nullptr;
    Cast none = nullptr;
    if (!d->cast.compare_exchange_strong(none, cast, std::memory_order_relaxed) && none != cast)
        return reached;
    Slot* copy = makeSlot(slot->reference, cast);
    ZanHazardNode* expected = node;
    if (d->current.compare_exchange_strong(expected, copy, std::memory_order_acq_rel))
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
    , d(new ZanDelegatePrivate(makeSlot(this->reference, nullptr)))
{}

ZanDelegate::~ZanDelegate()
{
    zanRetire(d->current.exchange(nullptr));
}

ZanDelegate::operator QSharedPointer<ZanReference>() const
{
    QMutexLocker locker(&mutex);
    return reference;
}

QSharedPointer<ZanDelegate> ZanDelegate::share(ZanDelegate* delegate)
{
    return QSharedPointer<ZanDelegate>(delegate);
}

ZanDelegate::operator QVariant() const
{
    return interfaceValue;
}

QSharedPointer<ZanReference> ZanDelegate::replace(QSharedPointer<ZanReference> reference)
{
    reference = orEmpty(std::move(reference));
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        this->reference.swap(reference);
        previous = d->current.exchange(makeSlot(this->reference, d->cast.load(std::memory_order_relaxed)));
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

// The common path: the thread has its state and a free hazard pointer, and the current slot is
// made for this cast. It calls nothing, so it needs no stack frame, and it returns what the
// call holds in registers: it writes nothing to the stack, whose stores ahead of the loads here
// could stall them when their addresses agree in the low bits.
ZanDelegate::Entered ZanDelegate::enter(const ZanDelegate* delegate, Cast cast)
{
    using namespace zanhazard;
    Local* l = localState;
    if (Q_UNLIKELY(!l))
        return enterSlowly(delegate, cast);
    std::atomic<ZanHazardNode*>* free = zanFreeHazard(l);
    if (Q_UNLIKELY(!free))
        return enterSlowly(delegate, cast);
    const std::atomic<ZanHazardNode*>& current = delegate->d->current;
    ZanHazardNode* node = current.load(std::memory_order_acquire);
    quint64 seen;
    if (Q_UNLIKELY(!zanTryPublish(free, current, node, seen))) {
        // A replace() came between the two reads: the slot given up on may be retired
        // already, so clearing scans for it.
        return enterSlowly(delegate, cast, free, ~seen);
    }
    const auto slot = static_cast<const Slot*>(node);
    if (Q_UNLIKELY(!slot || slot->cast != cast))
        return enterSlowly(delegate, cast, free, seen);
    zanEpochOf(free) = seen;
    return {slot->target, free};
}

// Any path: publishes the current slot and reaches its object by `cast` (the first call
// through a new cast adopts it); or, when the thread has no hazard pointer left (calls nested
// that deep) or is ending, holds the object strongly, as target() does.
// `published`, when given, is a hazard pointer the common path set and gives up: cleared first.
ZanDelegate::Entered ZanDelegate::enterSlowly(const ZanDelegate* delegate, Cast cast, void* published,
                                              quint64 epoch)
{
    if (published)
        zanClear(static_cast<std::atomic<ZanHazardNode*>*>(published), epoch);
    ZanDelegatePrivate* d = delegate->d.get();
    ZanHazardNode* node = nullptr;
    quint64 seen = 0;
    if (auto hazard = zanProtect(d->current, node, seen)) {
        zanhazard::zanEpochOf(hazard) = seen;
        const auto slot = static_cast<const Slot*>(node);
        void* target = !slot ? nullptr : slot->cast == cast ? slot->target : adoptCast(d, node, cast);
        return {target, hazard};
    }
    QSharedPointer<QObject> strong;
    {
        QMutexLocker locker(&delegate->mutex);
        strong = delegate->reference->cast<QObject>();
    }
    void* target = strong ? cast(strong.data()) : nullptr;
    auto held = new QSharedPointer<QObject>(std::move(strong));
    return {target, reinterpret_cast<void*>(quintptr(held) | StrongToken)};
}

void ZanDelegate::leave(void* token)
{
    if (Q_LIKELY(!(quintptr(token) & StrongToken))) {
        const auto hazard = static_cast<std::atomic<ZanHazardNode*>*>(token);
        zanClear(hazard, zanhazard::zanEpochOf(hazard));
        return;
    }
    delete reinterpret_cast<QSharedPointer<QObject>*>(quintptr(token) & ~StrongToken);
}
