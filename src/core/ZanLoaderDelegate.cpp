#include <zanbase/ZanLoaderDelegate.h>

ZanLoaderDelegate::ZanLoaderDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanLoader*>(this);
}

ZanLoaderDelegate::~ZanLoaderDelegate() = default;

QSharedPointer<ZanLibrary> ZanLoaderDelegate::loaded0(QString name)
{
    return ZanLoader::loaded(target<ZanLoader>().data(), name);
}

QSharedPointer<ZanLibrary> ZanLoaderDelegate::load0(QString name)
{
    return ZanLoader::load(target<ZanLoader>().data(), name);
}
