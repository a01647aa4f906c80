// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultJobPoolSet.h>

#include <zanbase/ZanJobPoolSetDelegate.h>

#include "zanpoolsetfind_p.h"

const char* const ZanDefaultJobPoolSet::TypeName = "ZanDefaultJobPoolSet*";

ZanDefaultJobPoolSet::ZanDefaultJobPoolSet() = default;

ZanDefaultJobPoolSet::~ZanDefaultJobPoolSet() = default;

QHash<QString, QSharedPointer<ZanJobPool>> ZanDefaultJobPoolSet::poolsByName()
{
    QReadLocker reader(&lock);
    return pools;
}

QSharedPointer<ZanJobPool> ZanDefaultJobPoolSet::find0(const QString& name, int maxThreads, int expiryTimeout)
{
    return zanFindOrMakePool(lock, pools, name, [&] { return new ZanJobPool(maxThreads, expiryTimeout); });
}

ZanEmitter* ZanDefaultJobPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanJobPoolSetDelegate>(this, emitter);
}
