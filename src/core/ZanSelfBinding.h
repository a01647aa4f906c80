// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitter.h>

#include <QWeakPointer>

/**
 * Self-binding of a service object: what a service's `zanEmitter` accessor does when an
 * emitter is written into it. bind<D>() creates a new interface delegate D for the service
 * and binds it into the emitter, dropping the reference that the bind returns. The object
 * bound for that interface before is released only once the injection that made this bind
 * has finished (see ZanDefaultEmitter), so a service may bind itself first and subscribe on
 * the bus afterwards without a moment in which its address answers nobody.
 *
 * The first bind makes the new delegate the owner of the service object. A later bind (the
 * same object injected again, or into a second emitter) gives the new delegate a reference
 * that shares that same owner (delegates made from a plain pointer share an existing owner),
 * so one object never has two independent owners.
 *
 * D is an interface delegate with a QObject* constructor. Keep one ZanSelfBinding per
 * service object (a member). Thread-safety: bind() runs inside an injection, under the
 * emitter's lock; it is not meant for concurrent calls on one object from unlocked code.
 *
 * @code
 * ZanEmitter* ZanDefaultFoo::getSetZanEmitter(ZanEmitter* emitter)
 * {
 *     return selfBinding.bind<ZanFooDelegate>(this, emitter);
 * }
 * @endcode
 */
class ZANBASE_EXPORT ZanSelfBinding
{
public:
    /**
     * Binds a new delegate D for `self` into `emitter` and returns `emitter` (the accessor's
     * result); null, binding nothing, for a null emitter.
     */
    template <class D> ZanEmitter* bind(QObject* self, ZanEmitter* emitter)
    {
        if (!emitter)
            return nullptr;
        // A delegate made from a plain pointer shares the object's existing owner, if any.
        // Shared by the library: the emitter keeps the delegate after this file is unloaded.
        const QSharedPointer<ZanDelegate> delegate = ZanDelegate::share(new D(self));
        owner = static_cast<QSharedPointer<ZanReference>>(*delegate)->template cast<QObject>();
        ZanEmitter::bind(emitter, delegate);
        return emitter;
    }

    /**
     * The shared owner made by the first bind, or null before it (or once the object's
     * last owner is gone). A service that subscribes itself on the bus takes its weak
     * subscriber pointer from it, so the bus shares the delegate's count.
     */
    QSharedPointer<QObject> sharedOwner() const { return owner.toStrongRef(); }

private:
    QWeakPointer<QObject> owner;
};
