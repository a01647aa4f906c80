// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <zanbase/ZanThreadPoolSetDelegate.h>

#include "zanpoolsetfind_p.h"

const char* const ZanDefaultThreadPoolSet::TypeName = "ZanDefaultThreadPoolSet*";

ZanDefaultThreadPoolSet::ZanDefaultThreadPoolSet() = default;

ZanDefaultThreadPoolSet::~ZanDefaultThreadPoolSet() = default;

QHash<QString, QSharedPointer<ZanThreadPool>> ZanDefaultThreadPoolSet::poolsByName()
{
    QReadLocker reader(&lock);
    return pools;
}

QSharedPointer<ZanThreadPool> ZanDefaultThreadPoolSet::find0(const QString& name)
{
    return zanFindOrMakePool(lock, pools, name, [] { return new ZanThreadPool(nullptr); });
}

ZanEmitter* ZanDefaultThreadPoolSet::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanThreadPoolSetDelegate>(this, emitter);
}
