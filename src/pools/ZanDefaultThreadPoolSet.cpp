// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <zanbase/ZanThreadPoolSetDelegate.h>

#include "../core/zanregistration_p.h"

const char* const ZanDefaultThreadPoolSet::TypeName =
    zanRegisterTypeName<ZanDefaultThreadPoolSet>("ZanDefaultThreadPoolSet*");

ZanDefaultThreadPoolSet::ZanDefaultThreadPoolSet() = default;

ZanDefaultThreadPoolSet::~ZanDefaultThreadPoolSet() = default;

QHash<QString, QSharedPointer<ZanThreadPool>> ZanDefaultThreadPoolSet::poolsByName()
{
    QReadLocker reader(&lock);
    return pools;
}

QSharedPointer<ZanThreadPool> ZanDefaultThreadPoolSet::find0(const QString& name)
{
    {
        QReadLocker reader(&lock);
        const auto it = pools.constFind(name);
        if (it != pools.constEnd())
            return it.value();
    }
    QWriteLocker writer(&lock);
    QSharedPointer<ZanThreadPool>& pool = pools[name];
    if (!pool)
        pool.reset(new ZanThreadPool(nullptr));
    return pool;
}

ZanEmitter* ZanDefaultThreadPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanThreadPoolSetDelegate>(this, emitter);
}
