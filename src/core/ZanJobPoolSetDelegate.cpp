// SPDX-License-Identifier: MIT
#include <zanbase/ZanJobPoolSetDelegate.h>

// Relays pool lookups to a target object: the constructor registers this delegate under the
// interface type ZanJobPoolSet*, and find0() runs the static ZanJobPoolSet::find() on the pointer
// that forward() passes in.
ZanJobPoolSetDelegate::ZanJobPoolSetDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanJobPoolSet*>(this);
}

ZanJobPoolSetDelegate::~ZanJobPoolSetDelegate() = default;

QSharedPointer<ZanJobPool> ZanJobPoolSetDelegate::find0(const QString& name, int maxThreads,
                                                        int expiryTimeout)
{
    return forward<ZanJobPoolSet>(
        [&](ZanJobPoolSet* s) { return ZanJobPoolSet::find(s, name, maxThreads, expiryTimeout); });
}
