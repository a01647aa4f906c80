// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanJobPool.h>
#include <zanbase/ZanJobPoolSet.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>

#include <QHash>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QString>

/**
 * The default job-pool service: one ZanJobPool per name (compared exactly), created on the
 * first request with that request's thread maximum and expiry, and kept for the service's
 * life; later requests get the existing pool unchanged.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanJobPoolSetDelegate for itself, which from then on owns it. The set shares each pool
 * with the callers that hold it; destroying the set releases its table, and a pool whose
 * last pointer goes waits for its started and queued jobs.
 *
 * Thread-safety: find0 may be called from any thread at once. Lookups share a read lock;
 * creation takes the write lock and looks the name up again first, so one name never gets
 * two pools.
 */
class ZANBASE_EXPORT ZanDefaultJobPoolSet : public QObject, public ZanJobPoolSet, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanJobPoolSet ZanStatus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultJobPoolSet::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultJobPoolSet();
    ~ZanDefaultJobPoolSet() override;

    /**
     * {"job-pools": the pools made so far in name order, each {"name", "maximum", "active",
     * "queued" (plain starts waiting for a worker), "expiry-ms"}}. The table is copied under
     * the read lock.
     */
    QJsonObject status() override;

protected:
    QSharedPointer<ZanJobPool> find0(const QString& name, int maxThreads, int expiryTimeout) override;

    /**
     * Self-binding: a non-null emitter gets a ZanJobPoolSetDelegate for this service and is
     * returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    QHash<QString, QSharedPointer<ZanJobPool>> pools;
    QReadWriteLock lock;
    ZanSelfBinding selfBinding;
};
