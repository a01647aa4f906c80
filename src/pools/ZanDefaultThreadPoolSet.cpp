// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <zanbase/ZanThreadPoolSetDelegate.h>

#include "zanpoolsetfind_p.h"

// Keeps thread pools by name in one table under one lock, which find0 fills and status reports
// from through the same helpers that serve the job pools.
const char* const ZanDefaultThreadPoolSet::TypeName = "ZanDefaultThreadPoolSet*";

ZanDefaultThreadPoolSet::ZanDefaultThreadPoolSet() = default;

ZanDefaultThreadPoolSet::~ZanDefaultThreadPoolSet() = default;

QJsonObject ZanDefaultThreadPoolSet::status()
{
    // A thread pool has no maximum, queue or expiry of its own: every thread handed to it runs.
    const QJsonArray list = zanPoolEntries(lock, pools, [](const QString& name, ZanThreadPool& pool) {
        // Listed once per pool, so "active" is the length of the very list reported as "threads";
        // a second call could differ if a thread ended in between.
        const QJsonArray threads = pool.printd();
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("maximum"), QJsonValue::Null},
                           {QStringLiteral("active"), threads.size()},
                           {QStringLiteral("queued"), 0},
                           {QStringLiteral("expiry-ms"), QJsonValue::Null},
                           {QStringLiteral("threads"), threads}};
    });
    return QJsonObject{{QStringLiteral("thread-pools"), list}};
}

QSharedPointer<ZanThreadPool> ZanDefaultThreadPoolSet::find0(const QString& name)
{
    // Captures nothing: a request carries no settings, so the name alone decides which pool the
    // caller gets.
    return zanFindOrMakePool(lock, pools, name, [] { return new ZanThreadPool(nullptr); });
}

ZanEmitter* ZanDefaultThreadPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    // Reading the property also lands here, with the default null emitter.
    return selfBinding.bind<ZanThreadPoolSetDelegate>(this, emitter);
}
