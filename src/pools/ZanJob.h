// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QAtomicInteger>
#include <QRunnable>
#include <QSharedPointer>

/**
 * The base class of jobs run by ZanJobPool: a QRunnable whose run() each concrete job
 * provides, carrying two shared atomic counters whose meaning is the concrete job's (for
 * example a progress count, or its pool's cancel counter handed over by whoever makes the
 * job). The library only carries them.
 *
 * Ownership: a job started through ZanJobPool is owned by its QSharedPointer alone; the pool
 * keeps a strong pointer to it until it has run, so the caller may drop its own pointer at
 * once. The automatic deletion setting of QRunnable is on, as for any runnable, but it only
 * counts when the job is handed to a QThreadPool directly; ZanJobPool never does that.
 * The counters are shared with every copy of the job and whoever else holds them.
 *
 * Thread-safety: the counters are atomic and may be used from any thread; the job object
 * itself is used by the one worker thread that runs it.
 *
 * @code
 * class CountJob : public ZanJob
 * {
 * public:
 *     using ZanJob::ZanJob;
 *     void run() override { first->fetchAndAddRelaxed(1); }
 * };
 * QSharedPointer<QAtomicInteger<int>> done(new QAtomicInteger<int>);
 * pool->start(QSharedPointer<ZanJob>(new CountJob(done)), false, 0);
 * pool->waitAll(-1, false);
 * @endcode
 */
class ZANBASE_EXPORT ZanJob : public QRunnable
{
public:
    /** Carries the counters @p first and @p second (either may be null). */
    ZanJob(QSharedPointer<QAtomicInteger<int>> first = QSharedPointer<QAtomicInteger<int>>(),
           QSharedPointer<QAtomicInteger<int>> second = QSharedPointer<QAtomicInteger<int>>());
    /** Shares the other job's counters and takes its automatic-deletion setting. */
    ZanJob(const ZanJob& other);
    /** Shares the other job's counters and takes its automatic-deletion setting. */
    ZanJob& operator=(const ZanJob& other);
    ~ZanJob() override;

protected:
    QSharedPointer<QAtomicInteger<int>> first;  ///< The first counter (the job's meaning; may be null).
    QSharedPointer<QAtomicInteger<int>> second; ///< The second counter (the job's meaning; may be null).
};
