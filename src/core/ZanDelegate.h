// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanReference.h>

#include <QMutex>
#include <QVariant>

#include <memory>
#include <utility>

class ZanDelegatePrivate;

/**
 * The base of every interface delegate: the current reference to a service object behind a
 * mutex, replaceable at run time, plus the interface value by which the emitter recognises
 * which interface the delegate implements.
 *
 * Ownership: the delegate owns (shares) its current reference, and owns its private half (what
 * its calls read without the lock). It is itself owned through QSharedPointer<ZanDelegate>,
 * normally by an emitter's binding table. Not copyable.
 *
 * Thread-safety: every member may be called from any thread. The mutex is held only while
 * the reference pointer is copied or swapped, never while a service runs. forward() takes no
 * lock at all and writes no memory another thread reads on its own calls: the object is kept
 * alive for the call by the calling thread's hazard pointer (docs/architecture.md, "Delegate
 * calls without a lock").
 *
 * An empty QSharedPointer<ZanReference> (given to the constructor or to replace()) is taken
 * as a reference that holds nothing: the delegate then forwards to no object, and the
 * current reference is never an empty pointer.
 */
class ZANBASE_EXPORT ZanDelegate
{
public:
    /** Makes @p reference current (an empty pointer: a reference that holds nothing). */
    explicit ZanDelegate(QSharedPointer<ZanReference> reference);
    /** Lets go of the current reference; calls still running on its object keep it alive. */
    virtual ~ZanDelegate();

    /** A copy of the current reference. */
    operator QSharedPointer<ZanReference>() const;

    /**
     * The interface value: a QVariant of the interface pointer meta-type ("ZanConfig*", ...)
     * pointing at this delegate's interface part; invalid for a bare ZanDelegate.
     */
    operator QVariant() const;

    /**
     * Takes @p delegate over into a new shared pointer whose count and deleter are the
     * library's own, not code of the caller's file: what a plug-in binds this way can outlive
     * the plug-in's file, which may then be unmapped. Null gives null.
     */
    static QSharedPointer<ZanDelegate> share(ZanDelegate* delegate);

    /**
     * Makes `reference` current and returns the previous reference. Dropping the returned
     * pointer may delete the previous service object, outside the delegate's lock.
     */
    QSharedPointer<ZanReference> replace(QSharedPointer<ZanReference> reference);

    /** The current object viewed as T, held strongly for as long as the caller keeps it. */
    template <class T> QSharedPointer<T> target() const
    {
        QMutexLocker locker(&mutex);
        return reference->template cast<T>();
    }

protected:
    /**
     * Calls `call(T*)` with the current object viewed as T (null when there is no object or
     * it does not implement T) and returns its result: the fast way for a forwarding delegate
     * to reach its service, e.g.
     * @code
     * return forward<MyService>([&](MyService* s) { return MyService::greet(s, name); });
     * @endcode
     * The object stays alive until `call` returns, also when replace() makes another one
     * current meanwhile; a replaced object is released when the last call on it returns.
     */
    template <class T, class F> decltype(auto) forward(F&& call) const
    {
        const Hold hold(this, &castTo<T>);
        return std::forward<F>(call)(static_cast<T*>(hold.entered.target));
    }

    /**
     * A new reference that becomes the owner of `object` (null gives an empty reference). An
     * object already taken over this way (by another delegate, or as a plug-in root object)
     * keeps its one owner, which the new reference shares.
     */
    static QSharedPointer<ZanReference> referenceTo(QObject* object);
    /** A new reference that shares the caller's ownership of `object`. */
    static QSharedPointer<ZanReference> referenceTo(QSharedPointer<QObject> object);

    /** Guards `reference` while it is copied or swapped; never held while a service runs. */
    mutable QMutex mutex;
    /** The current reference, never an empty pointer; read and written under `mutex`. */
    QSharedPointer<ZanReference> reference;
    /** Set once by the interface delegate's constructor, never changed afterwards. */
    QVariant interfaceValue;

private:
    using Cast = void* (*)(QObject*);
    template <class T> static void* castTo(QObject* object) { return qobject_cast<T*>(object); }

    // What a forwarded call holds, returned in registers: the object viewed as the call's
    // interface, and the token that keeps it alive until leave(): the calling thread's hazard
    // pointer, or (tagged) a strong pointer held on the locked path.
    struct Entered
    {
        void* target;
        void* token;
    };
    static Entered enter(const ZanDelegate* delegate, Cast cast);
    static Entered enterSlowly(const ZanDelegate* delegate, Cast cast, void* published = nullptr,
                               quint64 epoch = 0);
    static void leave(void* token);

    // Keeps the current object alive for one forwarded call. Lives on the caller's stack only;
    // its two words come back in registers (the token may wait on the stack while the service
    // runs).
    class Hold
    {
    public:
        Hold(const ZanDelegate* delegate, Cast cast)
            : entered(enter(delegate, cast))
        {}
        ~Hold() { leave(entered.token); }

        const Entered entered;

    private:
        Q_DISABLE_COPY(Hold)
    };

    const std::unique_ptr<ZanDelegatePrivate> d;

    Q_DISABLE_COPY(ZanDelegate)
};
