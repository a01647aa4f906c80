// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultJobPoolSet.h>

#include <zanbase/ZanJobPoolSetDelegate.h>

#include "zanjobpool_p.h"
#include "zanpoolsetfind_p.h"

// Keeps job pools by name in one table under one lock: find0 adds to it, status reports from it,
// and both pass table and lock to shared helpers.
const char* const ZanDefaultJobPoolSet::TypeName = "ZanDefaultJobPoolSet*";

ZanDefaultJobPoolSet::ZanDefaultJobPoolSet() = default;

ZanDefaultJobPoolSet::~ZanDefaultJobPoolSet() = default;

QJsonObject ZanDefaultJobPoolSet::status()
{
    const QJsonArray list = zanPoolEntries(lock, pools, [](const QString& name, ZanJobPool& pool) {
        // The pool's conversion operator gives its active thread count, cast to double because
        // QJsonValue has no unsigned 64-bit constructor.
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("maximum"), ZanJobPoolAccess::maxThreads(pool)},
                           {QStringLiteral("active"), double(static_cast<unsigned long long>(pool))},
                           {QStringLiteral("queued"), ZanJobPoolAccess::queuedCount(pool)},
                           {QStringLiteral("expiry-ms"), ZanJobPoolAccess::expiry(pool)}};
    });
    return QJsonObject{{QStringLiteral("job-pools"), list}};
}

QSharedPointer<ZanJobPool> ZanDefaultJobPoolSet::find0(const QString& name, int maxThreads, int expiryTimeout)
{
    // Runs only when a pool must be made; a maximum or expiry of zero or below leaves
    // QThreadPool's default, as ZanJobPool's constructor applies positive values only.
    return zanFindOrMakePool(lock, pools, name, [&] { return new ZanJobPool(maxThreads, expiryTimeout); });
}

ZanEmitter* ZanDefaultJobPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanJobPoolSetDelegate>(this, emitter);
}
