// SPDX-License-Identifier: MIT
// Makes Qt's synchronisation visible to ThreadSanitizer. Qt is built without the race detector,
// so its locks, waits and thread hand-offs look like no synchronisation at all and every access
// protected by them would be reported. This library is preloaded (LD_PRELOAD) into the thread
// tests of the ThreadSanitizer build. It defines Qt's own out-of-line entry points, so calls from
// the tests, the library and the plug-ins land here first; each one calls the real function
// (dlsym(RTLD_NEXT)) and tells the race detector what it did through its annotation interface.
//
// Only calls that cross into Qt through its exported symbols are seen. Qt's calls inside itself
// are bound directly and stay invisible, which is why waits on threads, pools and events are
// modelled here as well and not just the mutexes. Inline fast paths compiled into our code
// (QBasicMutex::lock, QAtomic*) are instrumented already.
//
// Thread-safety: every function here is called from any thread, as Qt's own are. The only state
// is the per-thread list of held read-write locks and the real functions, looked up once.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QVarLengthArray>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <errno.h>
#include <time.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The real Qt function behind a symbol, found once. A missing one is a broken set-up, not a
// state to carry on in: every lock would go unchecked.
template <typename Function> Function realFunction(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "zantsanqt: %s not found in Qt\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

#define ZAN_REAL(type, symbol) static const auto real = realFunction<type>(symbol)

// Which read-write locks this thread holds, and how: QReadWriteLock::unlock() does not say
// whether it ends a read or a write lock, the race detector needs to know.
struct HeldLock
{
    const QReadWriteLock* lock;
    bool read;
};
thread_local QVarLengthArray<HeldLock, 8> heldLocks;

void noteLocked(const QReadWriteLock* lock, bool read)
{
    heldLocks.append({lock, read});
}

// The most recent hold of the lock ends; false when this thread holds it for reading.
bool takeWriteHold(const QReadWriteLock* lock)
{
    for (int i = heldLocks.size() - 1; i >= 0; --i) {
        if (heldLocks[i].lock == lock) {
            const bool write = !heldLocks[i].read;
            heldLocks.remove(i);
            return write;
        }
    }
    return true;
}

unsigned rwFlags(bool read)
{
    return read ? __tsan_mutex_read_lock : 0;
}

// A try-lock is told as a lock when it succeeds and as a failed try otherwise.
template <typename Call> bool tryLocking(void* lock, unsigned flags, Call call)
{
    __tsan_mutex_pre_lock(lock, flags | __tsan_mutex_try_lock);
    const bool locked = call();
    __tsan_mutex_post_lock(lock, flags | (locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

template <typename Call> void locking(QReadWriteLock* lock, bool read, Call call)
{
    __tsan_mutex_pre_lock(lock, rwFlags(read));
    call();
    __tsan_mutex_post_lock(lock, rwFlags(read), 0);
    noteLocked(lock, read);
}

template <typename Call> bool tryLocking(QReadWriteLock* lock, bool read, Call call)
{
    const bool locked = tryLocking(static_cast<void*>(lock), rwFlags(read), call);
    if (locked)
        noteLocked(lock, read);
    return locked;
}

// A waiting call gives up the lock it is given and takes it again before it returns.
void beforeWait(QMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

void afterWait(QMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

bool beforeWait(QReadWriteLock* lock)
{
    const bool read = !takeWriteHold(lock);
    __tsan_mutex_pre_unlock(lock, rwFlags(read));
    __tsan_mutex_post_unlock(lock, rwFlags(read));
    return read;
}

void afterWait(QReadWriteLock* lock, bool read)
{
    locking(lock, read, [] {});
}

// Events: whatever the poster did before posting happens before the receiver handles it.
// Qt calls this in the receiving thread for every event, just before delivery.
bool beforeEvent(void** data)
{
    __tsan_acquire(data[0]);
    return false;
}

// A thread's work ends with its finished() signal, emitted by the thread itself; wait() and
// isFinished() pick it up. Connected once per QThread object.
const char FinishHook[] = "_zan_tsan_finish_hook";

void hookFinish(QThread* thread)
{
    if (thread->property(FinishHook).toBool())
        return;
    thread->setProperty(FinishHook, true);
    QObject::connect(
        thread, &QThread::finished, thread, [thread] { __tsan_release(thread); }, Qt::DirectConnection);
}

__attribute__((constructor)) void registerEventHook()
{
    QInternal::registerCallback(QInternal::EventNotifyCallback, beforeEvent);
}

} // namespace

// Mutexes (QRecursiveMutex and QMutexLocker come through these too).

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    ZAN_REAL(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    ZAN_REAL(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    return tryLocking(static_cast<void*>(this), 0, [&] { return real(this, timeout); });
}

void QMutex::unlock() noexcept
{
    ZAN_REAL(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}

// The contended halves of QBasicMutex's inline lock and unlock, whose fast paths are atomics
// compiled into the caller. Without these a hand-over through the slow path is not seen.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    ZAN_REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    ZAN_REAL(bool (*)(QBasicMutex*, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    ZAN_REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}

// Read-write locks.

void QReadWriteLock::lockForRead()
{
    ZAN_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    locking(this, true, [&] { real(this); });
}

bool QReadWriteLock::tryLockForRead()
{
    ZAN_REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    return tryLocking(this, true, [&] { return real(this); });
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    ZAN_REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    return tryLocking(this, true, [&] { return real(this, timeout); });
}

void QReadWriteLock::lockForWrite()
{
    ZAN_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    locking(this, false, [&] { real(this); });
}

bool QReadWriteLock::tryLockForWrite()
{
    ZAN_REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    return tryLocking(this, false, [&] { return real(this); });
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    ZAN_REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    return tryLocking(this, false, [&] { return real(this, timeout); });
}

void QReadWriteLock::unlock()
{
    ZAN_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    const unsigned flags = rwFlags(!takeWriteHold(this));
    __tsan_mutex_pre_unlock(this, flags);
    real(this);
    __tsan_mutex_post_unlock(this, flags);
}

// Wait conditions: a wake happens before the return of the wait it ends.

bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    ZAN_REAL(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer),
             "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    beforeWait(mutex);
    const bool woken = real(this, mutex, deadline);
    afterWait(mutex);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long time)
{
    ZAN_REAL(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    beforeWait(mutex);
    const bool woken = real(this, mutex, time);
    afterWait(mutex);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, QDeadlineTimer deadline)
{
    ZAN_REAL(bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer),
             "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    const bool read = beforeWait(lock);
    const bool woken = real(this, lock, deadline);
    afterWait(lock, read);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, unsigned long time)
{
    ZAN_REAL(bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long),
             "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    const bool read = beforeWait(lock);
    const bool woken = real(this, lock, time);
    afterWait(lock, read);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    ZAN_REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    ZAN_REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    real(this);
}

// Semaphores: a release happens before the acquire it lets through.

void QSemaphore::acquire(int n)
{
    ZAN_REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    real(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    ZAN_REAL(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    ZAN_REAL(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

void QSemaphore::release(int n)
{
    ZAN_REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    real(this, n);
}

// Threads: the start is seen through pthread_create; the end through the finish hook.

void QThread::start(Priority priority)
{
    ZAN_REAL(void (*)(QThread*, Priority), "_ZN7QThread5startENS_8PriorityE");
    hookFinish(this);
    real(this, priority);
}

// Sleeps, called here rather than inside Qt: the race detector ignores what its interceptors do
// when called from Qt (qt.supp), and a thread cancelled (QThread::terminate()) inside such an
// interceptor would end with those ignores still on, which it treats as a fatal error.
namespace {
void sleepFor(timespec amount)
{
    while (nanosleep(&amount, &amount) == -1 && errno == EINTR) {
    }
}
} // namespace

void QThread::sleep(unsigned long secs)
{
    sleepFor({time_t(secs), 0});
}

void QThread::msleep(unsigned long msecs)
{
    sleepFor({time_t(msecs / 1000), long(msecs % 1000) * 1000 * 1000});
}

void QThread::usleep(unsigned long usecs)
{
    sleepFor({time_t(usecs / 1000000), long(usecs % 1000000) * 1000});
}

bool QThread::wait(QDeadlineTimer deadline)
{
    ZAN_REAL(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = real(this, deadline);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    ZAN_REAL(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool finished = real(this, time);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::isFinished() const
{
    ZAN_REAL(bool (*)(const QThread*), "_ZNK7QThread10isFinishedEv");
    const bool finished = real(this);
    if (finished)
        __tsan_acquire(const_cast<QThread*>(this));
    return finished;
}

// Thread pools: handing a runnable over happens before it runs (the runnable acquires itself at
// the start of run(), see ZanJobPool) and before a successful tryTake() gives it back.

void QThreadPool::start(QRunnable* runnable, int priority)
{
    ZAN_REAL(void (*)(QThreadPool*, QRunnable*, int), "_ZN11QThreadPool5startEP9QRunnablei");
    __tsan_release(runnable);
    real(this, runnable, priority);
}

bool QThreadPool::tryStart(QRunnable* runnable)
{
    ZAN_REAL(bool (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool8tryStartEP9QRunnable");
    __tsan_release(runnable);
    return real(this, runnable);
}

bool QThreadPool::tryTake(QRunnable* runnable)
{
    ZAN_REAL(bool (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool7tryTakeEP9QRunnable");
    const bool taken = real(this, runnable);
    if (taken)
        __tsan_acquire(runnable);
    return taken;
}

// Events and queued calls: released on the receiver, acquired by beforeEvent().

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    ZAN_REAL(void (*)(QObject*, QEvent*, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(receiver);
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    ZAN_REAL(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    __tsan_release(this);
    real(this);
}

bool QMetaObject::invokeMethod(QObject* object, const char* member, Qt::ConnectionType type,
                               QGenericReturnArgument ret, QGenericArgument val0, QGenericArgument val1,
                               QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                               QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                               QGenericArgument val8, QGenericArgument val9)
{
    using Real =
        bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                 QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                 QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    ZAN_REAL(Real, "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
                   "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    __tsan_release(object);
    return real(object, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    ZAN_REAL(
        bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    __tsan_release(object);
    return real(object, slot, type, ret);
}
