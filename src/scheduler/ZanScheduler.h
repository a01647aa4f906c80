// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>

class ZanScheduledActivity;

/**
 * The scheduler service: runs scheduled activities, each on a thread of its own.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * // Invokes //app/tick every second for as long as the bus answers true.
 * QSharedPointer<ZanSchedule> everySecond(new ZanPeriodicSchedule(1000));
 * const QUrl url(QStringLiteral("//app/tick"));
 * QSharedPointer<ZanScheduledActivity> tick(new ZanDbusActivity(everySecond, zanDbus, url, true));
 * if (!ZanScheduler::schedule(zanScheduler, tick))
 *     qWarning("not scheduled");
 * @endcode
 */
class ZANBASE_EXPORT ZanScheduler
{
public:
    /**
     * Starts @p activity on a thread of its own; false when it cannot run (a null service or
     * activity, no thread pool set).
     */
    static bool schedule(ZanScheduler* self, QSharedPointer<ZanScheduledActivity> activity)
    {
        return self ? self->schedule0(activity) : false;
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What schedule() calls. */
    virtual bool schedule0(QSharedPointer<ZanScheduledActivity> activity) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanScheduler();
};

Q_DECLARE_INTERFACE(ZanScheduler, "zanbase::ZanScheduler")
Q_DECLARE_METATYPE(ZanScheduler*)
