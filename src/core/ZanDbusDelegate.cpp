#include <zanbase/ZanDbusDelegate.h>

ZanDbusDelegate::ZanDbusDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanDbus*>(this);
}

ZanDbusDelegate::~ZanDbusDelegate() = default;

bool ZanDbusDelegate::bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
{
    return ZanDbus::bind(target<ZanDbus>().data(), url, subscriber);
}

bool ZanDbusDelegate::find0(const QUrl& url)
{
    return ZanDbus::find(target<ZanDbus>().data(), url);
}

QList<QUrl> ZanDbusDelegate::findAll0(const QRegularExpression& pattern)
{
    return ZanDbus::findAll(target<ZanDbus>().data(), pattern);
}

bool ZanDbusDelegate::invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    return ZanDbus::invoke(target<ZanDbus>().data(), url, request, reply);
}
