#include <zanbase/ZanJobPoolSetDelegate.h>

ZanJobPoolSetDelegate::ZanJobPoolSetDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanJobPoolSet*>(this);
}

ZanJobPoolSetDelegate::~ZanJobPoolSetDelegate() = default;

QSharedPointer<ZanJobPool> ZanJobPoolSetDelegate::find0(const QString& name, int minThreads, int maxThreads)
{
    return ZanJobPoolSet::find(target<ZanJobPoolSet>().data(), name, minThreads, maxThreads);
}
