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
 */
class ZANBASE_EXPORT ZanScheduler
{
public:
    static bool schedule(ZanScheduler* self, QSharedPointer<ZanScheduledActivity> activity)
    {
        return self ? self->schedule0(activity) : false;
    }

protected:
    /** @name Operations
     *  What the wrappers call; each service and delegate implements them. Slot order: the
     *  operations as listed, then the destructor. */
    ///@{
    /** What schedule() calls. */
    virtual bool schedule0(QSharedPointer<ZanScheduledActivity> activity) = 0;
    ///@}

public:
    /** Destroys the service. */
    virtual ~ZanScheduler();
};

Q_DECLARE_INTERFACE(ZanScheduler, "zanbase::ZanScheduler")
Q_DECLARE_METATYPE(ZanScheduler*)
