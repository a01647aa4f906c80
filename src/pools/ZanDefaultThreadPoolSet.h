// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>
#include <zanbase/ZanThreadPool.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QHash>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QString>

/**
 * The default thread-pool service: one ZanThreadPool per name (compared exactly), created on
 * the first request and kept for the service's life.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanThreadPoolSetDelegate for itself, which from then on owns it. The set shares each pool
 * with the callers that hold it; destroying the set releases its table, and a pool whose
 * last pointer goes waits for its threads to finish.
 *
 * Thread-safety: find0 may be called from any thread at once. Lookups share a read lock;
 * creation takes the write lock and looks the name up again first, so one name never gets
 * two pools.
 */
class ZANBASE_EXPORT ZanDefaultThreadPoolSet : public QObject, public ZanThreadPoolSet, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanThreadPoolSet ZanStatus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultThreadPoolSet::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultThreadPoolSet();
    ~ZanDefaultThreadPoolSet() override;

    /**
     * {"thread-pools": the pools made so far in name order, each {"name", "maximum": null,
     * "active": its thread count, "queued": 0, "expiry-ms": null, "threads": as
     * ZanThreadPool::printd() lists them}}. The table is copied under the read lock; each
     * pool lists its threads under its own.
     */
    QJsonObject status() override;

protected:
    QSharedPointer<ZanThreadPool> find0(const QString& name) override;

    /**
     * Self-binding: a non-null emitter gets a ZanThreadPoolSetDelegate for this service and
     * is returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    QHash<QString, QSharedPointer<ZanThreadPool>> pools;
    QReadWriteLock lock;
    ZanSelfBinding selfBinding;
};
