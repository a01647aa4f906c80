// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>

class ZanScheduledActivity;

/*
 * The scheduler service: runs scheduled activities, each on a thread of its own.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanScheduler
{
public:
    static bool schedule(ZanScheduler* self, QSharedPointer<ZanScheduledActivity> activity)
    {
        return self ? self->schedule0(activity) : false;
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual bool schedule0(QSharedPointer<ZanScheduledActivity> activity) = 0;

public:
    virtual ~ZanScheduler();
};

Q_DECLARE_INTERFACE(ZanScheduler, "zanbase::ZanScheduler")
Q_DECLARE_METATYPE(ZanScheduler*)
