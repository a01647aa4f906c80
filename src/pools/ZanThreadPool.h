// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <climits>

/**
 * A set of whole threads: each thread handed to poolAndStart() is started (or adopted when it
 * already runs), runs once, and is removed and deleted when it finishes. Callers can wait for
 * all of them, ask them to stop (interruption), terminate them, or list them.
 *
 * Ownership: a thread for which poolAndStart() returns true belongs to the pool; when it
 * finishes the pool removes it and deletes it with deleteLater(), so it is destroyed by the
 * event loop of the thread the QThread object lives in. A refused thread stays the caller's.
 * The destructor waits without limit until every pooled thread has finished; it neither
 * interrupts nor terminates them, so the owner stops them first (interruptAndWaitAll()). An
 * owner that must not wait for ever asks its threads to end and calls waitAllOrAbandon():
 * the threads still running when its time is up leave the pool (which then never waits for
 * them again) and delete themselves when they finish.
 *
 * Thread-safety: every operation may be called from any thread. threadsMutex guards the table
 * and is taken before emptyMutex, everywhere. listAll() calls its callback with threadsMutex
 * held: the callback must not call this pool. A pooled thread's finished() runs finishedSlot()
 * in that thread (also when it was terminated), which takes threadsMutex; the single-thread
 * waits hold no pool mutex. On Linux a terminated thread emits finished() itself, from its
 * cancellation clean-up; once finished() runs, a pooled thread ignores terminate(), as its
 * work is over. Time limits are milliseconds; ULONG_MAX waits without limit.
 *
 * @code
 * QThread* worker = QThread::create([] { work(); });
 * if (!pool->poolAndStart(worker, QThread::NormalPriority))
 *     delete worker;
 * pool->interruptAndWaitAll(5000); // before the pool is destroyed
 * @endcode
 */
class ZANBASE_EXPORT ZanThreadPool : public QObject
{
    Q_OBJECT

public:
    /** An empty pool. */
    explicit ZanThreadPool(QObject* parent = nullptr);
    ~ZanThreadPool() override;

    /**
     * Takes the thread over and starts it with `priority`, or adopts it when it already
     * runs. False for a null or finished thread, and for one the system does not start (a
     * process limit reached, say: then with a warning naming it); a refused thread stays the
     * caller's.
     */
    bool poolAndStart(QThread* thread, QThread::Priority priority);

    /**
     * Requests interruption of a pooled thread and waits for it. True when the thread is
     * not running, or was pooled and finished within `time`.
     */
    bool interruptAndWait(QThread* thread, unsigned long time);
    /**
     * Requests interruption of every pooled thread; true when the pool was or became empty
     * within `time`.
     */
    bool interruptAndWaitAll(unsigned long time);
    /** As interruptAndWait(), terminating the thread instead. */
    bool terminateAndWait(QThread* thread, unsigned long time);
    /** As interruptAndWaitAll(), terminating every pooled thread instead. */
    bool terminateAndWaitAll(unsigned long time);
    /** True when the pool was empty or became empty within `time`. */
    bool waitAll(unsigned long time);
    /**
     * As waitAll(), but gives up the threads still running when `time` is up: they go on
     * running, no longer belong to the pool, are not waited for by it any more (its
     * destructor included) and delete themselves (deleteLater()) when they finish. Their
     * names (or addresses, for a thread without a name) are appended to `abandoned` when it
     * is given. True when no thread had to be given up. Not to be called from a pooled thread.
     */
    bool waitAllOrAbandon(unsigned long time, QStringList* abandoned = nullptr);

    /** Calls `callback(thread, data)` once per pooled thread, with the pool locked. */
    void listAll(void (*callback)(QThread*, void*), void* data);
    /**
     * One object per pooled thread: "Thread" (its address in lower-case hexadecimal) and,
     * when the thread has a name, "Name".
     */
    QJsonArray printd();

protected Q_SLOTS:
    /** Runs in a pooled thread as it finishes: removes it and schedules its deletion. */
    void finishedSlot();

private:
    // What the waits share: `stop` asks one pooled thread to stop (null: only wait).
    bool stopAndWait(QThread* thread, void (*stop)(QThread*), unsigned long time);
    bool stopAllAndWait(void (*stop)(QThread*), unsigned long time);

    QHash<QThread*, QThread*> threads;
    QMutex threadsMutex;
    QMutex emptyMutex;
    QWaitCondition emptyCondition;

    Q_DISABLE_COPY(ZanThreadPool)
};
