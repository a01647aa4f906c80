// SPDX-License-Identifier: MIT
#include <zanbase/ZanReference.h>

#include <QMetaType>

ZanReference::ZanReference(QSharedPointer<QObject> object)
    : object(std::move(object))
{
    // Lets a reference travel in a QVariant or a queued call; registering again is harmless.
    qRegisterMetaType<QSharedPointer<ZanReference>>("QSharedPointer<ZanReference>");
}

ZanReference::ZanReference(const ZanReference& other) = default;

ZanReference& ZanReference::operator=(const ZanReference& other) = default;

ZanReference::~ZanReference() = default;
