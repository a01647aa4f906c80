// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanThreadPool;

/**
 * The thread-pool service: hands out thread pools by name, creating each on first request.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(zanThreadPoolSet, QStringLiteral("workers"));
 * if (pool && !pool->poolAndStart(thread, QThread::NormalPriority))
 *     delete thread; // refused: still the caller's
 * @endcode
 */
class ZANBASE_EXPORT ZanThreadPoolSet
{
public:
    /** The thread pool named @p name, made on the first request; null for a null service. */
    static QSharedPointer<ZanThreadPool> find(ZanThreadPoolSet* self, const QString& name)
    {
        return self ? self->find0(name) : QSharedPointer<ZanThreadPool>();
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What find() calls. */
    virtual QSharedPointer<ZanThreadPool> find0(const QString& name) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanThreadPoolSet();
};

Q_DECLARE_INTERFACE(ZanThreadPoolSet, "zanbase::ZanThreadPoolSet")
Q_DECLARE_METATYPE(ZanThreadPoolSet*)
