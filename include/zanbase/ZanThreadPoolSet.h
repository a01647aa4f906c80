// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanThreadPool;

/*
 * The thread-pool service: hands out thread pools by name, creating each on first request.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanThreadPoolSet
{
public:
    static QSharedPointer<ZanThreadPool> find(ZanThreadPoolSet* self, const QString& name)
    {
        return self ? self->find0(name) : QSharedPointer<ZanThreadPool>();
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual QSharedPointer<ZanThreadPool> find0(const QString& name) = 0;

public:
    virtual ~ZanThreadPoolSet();
};

Q_DECLARE_INTERFACE(ZanThreadPoolSet, "zanbase::ZanThreadPoolSet")
Q_DECLARE_METATYPE(ZanThreadPoolSet*)
