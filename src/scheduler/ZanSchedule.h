// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QString>

/**
 * When something runs next. wait() blocks the calling thread until the next moment to run and
 * then says whether to run (true) or to stop (false); cancel() makes the current or the next
 * wait end at once with false.
 *
 * Ownership: schedules are shared through QSharedPointer<ZanSchedule>.
 * Thread-safety: wait() is meant for one waiting thread at a time; cancel() may be called from
 * any thread at any time.
 */
class ZANBASE_EXPORT ZanSchedule
{
public:
    /** A schedule has no state of its own. */
    ZanSchedule() = default;
    /** Copies nothing: a schedule has no state of its own. */
    ZanSchedule(const ZanSchedule& other) = default;
    /** Copies nothing: a schedule has no state of its own. */
    ZanSchedule& operator=(const ZanSchedule& other) = default;

    /** Destroys the schedule. Slot order: the destructor, name, wait, cancel. */
    virtual ~ZanSchedule();
    /** A readable name for logs and diagnostics. */
    virtual QString name() const = 0;
    /** Blocks until the next moment to run; true to run, false to stop (also when cancelled). */
    virtual bool wait() = 0;
    /** Ends the current or the next wait at once with false. */
    virtual void cancel() = 0;
};
