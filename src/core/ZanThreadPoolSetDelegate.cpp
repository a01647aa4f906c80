// SPDX-License-Identifier: MIT
#include <zanbase/ZanThreadPoolSetDelegate.h>

// Relays thread pool lookups by name to a target object, with this delegate stored as a
// ZanThreadPoolSet* and find0() going through forward().
ZanThreadPoolSetDelegate::ZanThreadPoolSetDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanThreadPoolSet*>(this);
}

ZanThreadPoolSetDelegate::~ZanThreadPoolSetDelegate() = default;

QSharedPointer<ZanThreadPool> ZanThreadPoolSetDelegate::find0(const QString& name)
{
    return forward<ZanThreadPoolSet>([&](ZanThreadPoolSet* s) { return ZanThreadPoolSet::find(s, name); });
}
