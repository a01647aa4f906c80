// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDefaultEmitter.h>

#include <QJsonObject>
#include <QList>
#include <QMutex>

#include <deque>

// What a default emitter keeps beside its binding table. Owned by the emitter.
//
// Thread-safety: `bindOrder` is guarded by the emitter's mutex, as the table is. The reports
// have a mutex of their own, never held while anything else is called, so reading them does
// not wait for an injection that is still running.
class ZanDefaultEmitterPrivate
{
public:
    // The keys of the binding table in the order they were first bound, for shutdown().
    QList<int> bindOrder;

    QMutex reportsMutex;
    // The last injections, newest first (at most MaxInjectionReports).
    std::deque<QJsonObject> reports;

    // Keeps `entry` as the newest report, forgetting the oldest beyond the limit.
    void report(QJsonObject entry)
    {
        QMutexLocker locker(&reportsMutex);
        reports.push_front(std::move(entry));
        while (reports.size() > size_t(ZanDefaultEmitter::MaxInjectionReports))
            reports.pop_back();
    }
};
