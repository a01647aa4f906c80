#include <zanbase/ZanDelegate.h>

#include "zanowner_p.h"

namespace {
QSharedPointer<ZanReference> orEmpty(QSharedPointer<ZanReference> reference)
{
    if (reference)
        return reference;
    return QSharedPointer<ZanReference>::create(QSharedPointer<QObject>());
}
} // namespace

ZanDelegate::ZanDelegate(QSharedPointer<ZanReference> reference)
    : reference(orEmpty(std::move(reference)))
{}

ZanDelegate::~ZanDelegate() = default;

ZanDelegate::operator QSharedPointer<ZanReference>() const
{
    QMutexLocker locker(&mutex);
    return reference;
}

ZanDelegate::operator QVariant() const
{
    return interfaceValue;
}

QSharedPointer<ZanReference> ZanDelegate::replace(QSharedPointer<ZanReference> reference)
{
    reference = orEmpty(std::move(reference));
    QMutexLocker locker(&mutex);
    this->reference.swap(reference);
    return reference;
}

QSharedPointer<ZanReference> ZanDelegate::referenceTo(QObject* object)
{
    return QSharedPointer<ZanReference>::create(zanOwnerOf(object));
}

QSharedPointer<ZanReference> ZanDelegate::referenceTo(QSharedPointer<QObject> object)
{
    return QSharedPointer<ZanReference>::create(std::move(object));
}
