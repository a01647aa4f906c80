#include <zanbase/ZanThreadPoolSetDelegate.h>

ZanThreadPoolSetDelegate::ZanThreadPoolSetDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanThreadPoolSet*>(this);
}

ZanThreadPoolSetDelegate::~ZanThreadPoolSetDelegate() = default;

QSharedPointer<ZanThreadPool> ZanThreadPoolSetDelegate::find0(const QString& name)
{
    return ZanThreadPoolSet::find(target<ZanThreadPoolSet>().data(), name);
}
