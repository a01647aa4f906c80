// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanSchedule.h>

#include <QSemaphore>

class ZanPeriodicSchedulePrivate;

/**
 * A schedule that fires every `period` milliseconds: wait() returns true once the period has
 * passed, false at once when the period is 0 or negative, and false as soon as a cancel is
 * pending. Each cancel() is consumed by exactly one wait; a cancel made while nobody waits
 * makes the next wait return false at once.
 *
 * Ownership: owns its private part (the scheduler's listeners to its cancels); shared through
 * QSharedPointer<ZanSchedule>. Not copyable.
 * Thread-safety: the semaphore of pending cancels is the shared state of its waits; cancel() may
 * be called from any thread and never waits for a wait or a run.
 */
class ZANBASE_EXPORT ZanPeriodicSchedule : public ZanSchedule
{
public:
    /** Fires every @p period milliseconds. */
    explicit ZanPeriodicSchedule(int period);
    ~ZanPeriodicSchedule() override;

    /** "ZanPeriodicSchedule(<period>)". */
    QString name() const override;
    /**
     * True once the period has passed; false at once for a period of 0 or less or a
     * pending cancel.
     */
    bool wait() override;
    /** Adds one pending cancel, consumed by the current or the next wait; never blocks. */
    void cancel() override;

    /** The period in milliseconds. */
    int periodMs() const { return period; }

protected:
    QSemaphore cancels; ///< One resource per pending cancel.
    const int period;   ///< Milliseconds between runs.

private:
    friend class ZanPeriodicSchedulePrivate;
    ZanPeriodicSchedulePrivate* const d;
    Q_DISABLE_COPY(ZanPeriodicSchedule)
};
