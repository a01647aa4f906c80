// SPDX-License-Identifier: MIT
#include <zanbase/ZanThreadPool.h>

#include <QJsonObject>

#if defined(Q_OS_UNIX) && !defined(Q_OS_ANDROID)
#include <pthread.h>
#define ZAN_THREAD_CANCELLATION
#endif

namespace {
// The ways of asking a pooled thread to stop, each called with the pool locked.
void interrupt(QThread* thread)
{
    if (!thread->isInterruptionRequested())
        thread->requestInterruption();
}

// Deferred cancellation: the thread acts on it at its next cancellation point and emits
// finished() itself, after the pool's lock is gone.
void cancel(QThread* thread)
{
    thread->terminate();
}
} // namespace

ZanThreadPool::ZanThreadPool(QObject* parent)
    : QObject(parent)
{}

ZanThreadPool::~ZanThreadPool()
{
    waitAll(ULONG_MAX);
    // The last finishing thread wakes the waiters while it still holds threadsMutex; taking
    // the mutex once more lets it leave finishedSlot before the mutex is destroyed.
    QMutexLocker locker(&threadsMutex);
}

bool ZanThreadPool::poolAndStart(QThread* thread, QThread::Priority priority)
{
    if (!thread || thread->isFinished())
        return false;
    QMutexLocker locker(&threadsMutex);
    threads.insert(thread, thread);
    connect(thread, &QThread::finished, this, &ZanThreadPool::finishedSlot,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    const auto refuse = [&] {
        disconnect(thread, &QThread::finished, this, &ZanThreadPool::finishedSlot);
        threads.remove(thread);
        if (threads.isEmpty()) {
            QMutexLocker emptyLocker(&emptyMutex);
            emptyCondition.wakeAll();
        }
        return false;
    };
    // isFinished() is already true while finished() is being emitted, so a thread that ended
    // before the connection existed is caught here and never left in the table.
    if (thread->isFinished())
        return refuse();
    if (!thread->isRunning()) {
        thread->start(priority);
        // A thread the system would not create (a process limit reached, no memory for its
        // stack) is left neither running nor finished, and it never will be: kept in the
        // table it would hold every later stop for the whole of its grace. One that already
        // ran and ended is finished here, and its finishedSlot removes it once the lock goes.
        if (!thread->isRunning() && !thread->isFinished()) {
            refuse();
            // Said outside the lock, which a message handler's own threads may need.
            locker.unlock();
            const QString name = thread->objectName();
            qWarning("zanbase: the thread %s could not be started; it is not pooled",
                     qUtf8Printable(name.isEmpty() ? QString::number(reinterpret_cast<quintptr>(thread), 16)
                                                   : name));
            return false;
        }
    }
    return true;
}

void ZanThreadPool::finishedSlot()
{
    // The thread's own work is over. A terminate() that arrives now (pthread cancellation)
    // must not unwind this slot at a cancellation point such as the wake-up write of
    // deleteLater(): that would leave the table or the waiters inconsistent, and unwinding
    // out of Qt's finishing code aborts the process. So cancellation stays off for the rest
    // of the thread's short life. On a cancelled thread this runs from the cancellation
    // clean-up, still in the thread itself, so currentThread() is the finishing thread.
#ifdef ZAN_THREAD_CANCELLATION
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
#endif

    QThread* thread = QThread::currentThread();
    QMutexLocker locker(&threadsMutex);
    if (!threads.remove(thread))
        return;
    if (threads.isEmpty()) {
        QMutexLocker emptyLocker(&emptyMutex);
        emptyCondition.wakeAll();
    }
    thread->deleteLater();
}

bool ZanThreadPool::interruptAndWait(QThread* thread, unsigned long time)
{
    return stopAndWait(thread, interrupt, time);
}

bool ZanThreadPool::terminateAndWait(QThread* thread, unsigned long time)
{
    return stopAndWait(thread, cancel, time);
}

bool ZanThreadPool::interruptAndWaitAll(unsigned long time)
{
    return stopAllAndWait(interrupt, time);
}

bool ZanThreadPool::terminateAndWaitAll(unsigned long time)
{
    return stopAllAndWait(cancel, time);
}

bool ZanThreadPool::waitAll(unsigned long time)
{
    return stopAllAndWait(nullptr, time);
}

// The pool lock is held only while the thread is looked up and asked to stop; the wait for it
// holds no pool mutex.
bool ZanThreadPool::stopAndWait(QThread* thread, void (*stop)(QThread*), unsigned long time)
{
    if (!thread)
        return false;
    if (!thread->isRunning())
        return true;
    {
        QMutexLocker locker(&threadsMutex);
        if (!threads.contains(thread))
            return false;
        stop(thread);
    }
    return thread->wait(time);
}

// Asks every pooled thread to stop (unless `stop` is null), then waits for the pool to be
// empty. An empty pool returns true at once. Otherwise emptyMutex is taken before threadsMutex
// is released, so the wake-up of the last finishing thread, which needs both, cannot fall
// between the test and the wait.
bool ZanThreadPool::stopAllAndWait(void (*stop)(QThread*), unsigned long time)
{
    QMutexLocker locker(&threadsMutex);
    if (stop) {
        for (QThread* thread : qAsConst(threads))
            stop(thread);
    }
    if (threads.isEmpty())
        return true;
    QMutexLocker emptyLocker(&emptyMutex);
    locker.unlock();
    return emptyCondition.wait(&emptyMutex, time);
}

bool ZanThreadPool::waitAllOrAbandon(unsigned long time, QStringList* abandoned)
{
    if (waitAll(time))
        return true;
    bool gaveUp = false;
    QList<QThread*> finishing;
    {
        QMutexLocker locker(&threadsMutex);
        for (auto it = threads.begin(); it != threads.end(); it = threads.erase(it)) {
            QThread* const thread = it.key();
            disconnect(thread, &QThread::finished, this, &ZanThreadPool::finishedSlot);
            // isFinished() becomes true, under the thread's own lock, before finished() is
            // emitted. Read after the disconnect, false means the emission has not begun and
            // will not reach this pool. True means the thread is finishing right now: its
            // finishedSlot may be on its way to this lock, will find it gone from the table
            // and leave it alone; it is waited for below and deleted here.
            if (thread->isFinished()) {
                finishing.append(thread);
                continue;
            }
            // (A thread that begins to finish between the test and this connect misses it and
            // is never deleted: a small leak, never a use after free.)
            connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
            gaveUp = true;
            if (abandoned) {
                const QString name = thread->objectName();
                abandoned->append(name.isEmpty() ? QString::number(reinterpret_cast<quintptr>(thread), 16)
                                                 : name);
            }
        }
        QMutexLocker emptyLocker(&emptyMutex);
        emptyCondition.wakeAll();
    }
    // Once wait() returns, finished() has been emitted and handled: nothing of the thread can
    // still call into this pool.
    for (QThread* thread : qAsConst(finishing)) {
        thread->wait();
        thread->deleteLater();
    }
    return !gaveUp;
}

void ZanThreadPool::listAll(void (*callback)(QThread*, void*), void* data)
{
    if (!callback)
        return;
    QMutexLocker locker(&threadsMutex);
    for (QThread* thread : qAsConst(threads))
        callback(thread, data);
}

QJsonArray ZanThreadPool::printd()
{
    QJsonArray array;
    QMutexLocker locker(&threadsMutex);
    for (QThread* thread : qAsConst(threads)) {
        QJsonObject object;
        object.insert(QStringLiteral("Thread"), QString::number(reinterpret_cast<quintptr>(thread), 16));
        const QString name = thread->objectName();
        if (!name.isEmpty())
            object.insert(QStringLiteral("Name"), name);
        array.append(object);
    }
    return array;
}
