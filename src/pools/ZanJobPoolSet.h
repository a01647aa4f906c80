// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanJobPool;

/**
 * The job-pool service: hands out job pools by name, creating each on first request.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * QSharedPointer<ZanJobPool> pool = ZanJobPoolSet::find(zanJobPoolSet, QStringLiteral("io"), 4, 30000);
 * if (pool)
 *     pool->start(QSharedPointer<ZanJob>(new MyJob), false, 0);
 * @endcode
 */
class ZANBASE_EXPORT ZanJobPoolSet
{
public:
    /**
     * The job pool named @p name, made with @p maxThreads and @p expiryTimeout (milliseconds)
     * on the first request (later requests get the same pool); null for a null service.
     */
    static QSharedPointer<ZanJobPool> find(ZanJobPoolSet* self, const QString& name, int maxThreads,
                                           int expiryTimeout)
    {
        return self ? self->find0(name, maxThreads, expiryTimeout) : QSharedPointer<ZanJobPool>();
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What find() calls. */
    virtual QSharedPointer<ZanJobPool> find0(const QString& name, int maxThreads, int expiryTimeout) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanJobPoolSet();
};

Q_DECLARE_INTERFACE(ZanJobPoolSet, "zanbase::ZanJobPoolSet")
Q_DECLARE_METATYPE(ZanJobPoolSet*)
