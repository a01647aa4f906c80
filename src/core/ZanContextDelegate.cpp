// SPDX-License-Identifier: MIT
#include <zanbase/ZanContextDelegate.h>

// Passes load and save on to the context object the delegate refers to when the call is made.
ZanContextDelegate::ZanContextDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanContext*>(this);
}

// Takes the shared pointer as it comes, whereas the raw-pointer constructor first obtains an owner
// through zanOwnerOf().
ZanContextDelegate::ZanContextDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    interfaceValue = QVariant::fromValue<ZanContext*>(this);
}

ZanContextDelegate::~ZanContextDelegate() = default;

bool ZanContextDelegate::load0(QVariant& value)
{
    // The lambda captures value by reference, so no copy of the caller's variant is made here.
    return forward<ZanContext>([&](ZanContext* s) { return ZanContext::load(s, value); });
}

bool ZanContextDelegate::save0(QVariant& value)
{
    return forward<ZanContext>([&](ZanContext* s) { return ZanContext::save(s, value); });
}
