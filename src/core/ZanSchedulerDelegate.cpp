// SPDX-License-Identifier: MIT
#include <zanbase/ZanSchedulerDelegate.h>

// Relays scheduling requests to a shared target: the constructor stores this delegate as a
// ZanScheduler*, and schedule0() returns what ZanScheduler::schedule() answers through forward().
ZanSchedulerDelegate::ZanSchedulerDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    interfaceValue = QVariant::fromValue<ZanScheduler*>(this);
}

ZanSchedulerDelegate::~ZanSchedulerDelegate() = default;

bool ZanSchedulerDelegate::schedule0(QSharedPointer<ZanScheduledActivity> activity)
{
    return forward<ZanScheduler>([&](ZanScheduler* s) { return ZanScheduler::schedule(s, activity); });
}
