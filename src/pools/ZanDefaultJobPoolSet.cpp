// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultJobPoolSet.h>

#include <zanbase/ZanJobPoolSetDelegate.h>

#include "../core/zanregistration_p.h"

const char* const ZanDefaultJobPoolSet::TypeName =
    zanRegisterTypeName<ZanDefaultJobPoolSet>("ZanDefaultJobPoolSet*");

ZanDefaultJobPoolSet::ZanDefaultJobPoolSet() = default;

ZanDefaultJobPoolSet::~ZanDefaultJobPoolSet() = default;

QHash<QString, QSharedPointer<ZanJobPool>> ZanDefaultJobPoolSet::poolsByName()
{
    QReadLocker reader(&lock);
    return pools;
}

QSharedPointer<ZanJobPool> ZanDefaultJobPoolSet::find0(const QString& name, int maxThreads, int expiryTimeout)
{
    {
        QReadLocker reader(&lock);
        const auto it = pools.constFind(name);
        if (it != pools.constEnd())
            return it.value();
    }
    QWriteLocker writer(&lock);
    QSharedPointer<ZanJobPool>& pool = pools[name];
    if (!pool)
        pool.reset(new ZanJobPool(maxThreads, expiryTimeout));
    return pool;
}

ZanEmitter* ZanDefaultJobPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanJobPoolSetDelegate>(this, emitter);
}
