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
    ZanSchedule() = default;
    ZanSchedule(const ZanSchedule& other) = default;
    ZanSchedule& operator=(const ZanSchedule& other) = default;

    /// Slot order: the destructor, name, wait, cancel.
    virtual ~ZanSchedule();
    virtual QString name() const = 0;
    virtual bool wait() = 0;
    virtual void cancel() = 0;
};
