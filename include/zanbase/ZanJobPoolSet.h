// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanJobPool;

/*
 * The job-pool service: hands out job pools by name, creating each on first request.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanJobPoolSet
{
public:
    static QSharedPointer<ZanJobPool> find(ZanJobPoolSet* self, const QString& name, int maxThreads,
                                           int expiryTimeout)
    {
        return self ? self->find0(name, maxThreads, expiryTimeout) : QSharedPointer<ZanJobPool>();
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual QSharedPointer<ZanJobPool> find0(const QString& name, int maxThreads, int expiryTimeout) = 0;

public:
    virtual ~ZanJobPoolSet();
};

Q_DECLARE_INTERFACE(ZanJobPoolSet, "zanbase::ZanJobPoolSet")
Q_DECLARE_METATYPE(ZanJobPoolSet*)
