// SPDX-License-Identifier: MIT
#include <zanbase/ZanDbusDelegate.h>

#include "zanheld_p.h"

// Relays bus operations to the bus currently referred to and returns that bus's own answer; it
// keeps no table of addresses itself.
ZanDbusDelegate::ZanDbusDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanDbus*>(this);
}

ZanDbusDelegate::~ZanDbusDelegate() = default;

bool ZanDbusDelegate::bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
{
    zanNoteSubscriber(subscriber);
    return forward<ZanDbus>([&](ZanDbus* s) { return ZanDbus::bind(s, url, subscriber); });
}

bool ZanDbusDelegate::find0(const QUrl& url)
{
    return forward<ZanDbus>([&](ZanDbus* s) { return ZanDbus::find(s, url); });
}

QList<QUrl> ZanDbusDelegate::findAll0(const QRegularExpression& pattern)
{
    return forward<ZanDbus>([&](ZanDbus* s) { return ZanDbus::findAll(s, pattern); });
}

bool ZanDbusDelegate::invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    // A replace() made while this request runs affects later calls only, as the call holds on to
    // the target it entered with.
    return forward<ZanDbus>([&](ZanDbus* s) { return ZanDbus::invoke(s, url, request, reply); });
}
