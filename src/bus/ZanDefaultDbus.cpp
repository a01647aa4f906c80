#include <zanbase/ZanDefaultDbus.h>

#include <zanbase/ZanDbusDelegate.h>

#include "../core/zancaught_p.h"
#include "../core/zanregistration_p.h"
#include "zandbuscounters_p.h"

#include <QStringBuilder>
#include <QVector>

#include <utility>

const char* const ZanDefaultDbus::TypeName = zanRegisterTypeName<ZanDefaultDbus>("ZanDefaultDbus*");

namespace {
enum : int
{
    SubscriptionBit = 4,
    InvocationBit = 8,
};

// The one allocation of a lookup: the address is assembled in place from the URL's parts.
QString busAddress(const QUrl& url)
{
    return QLatin1String("//") % url.host(QUrl::FullyDecoded) % url.path(QUrl::FullyDecoded);
}

// The URL as the trace writes it: a password given in it stays out of the log.
QString tracedUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}
} // namespace

ZanDefaultDbus::ZanDefaultDbus() = default;

ZanDefaultDbus::~ZanDefaultDbus()
{
    zanDropCounts(this);
}

QList<QPair<QString, bool>> ZanDefaultDbus::boundAddresses()
{
    QList<QPair<QString, bool>> bound;
    QMutexLocker locker(&mutex);
    bound.reserve(subscribers.size());
    // Liveness without a strong pointer, which could be the last one; nothing is removed.
    for (auto it = subscribers.cbegin(); it != subscribers.cend(); ++it)
        bound.append({it.key(), !it.value().isNull()});
    return bound;
}

QHash<QString, QPair<quint64, quint64>> ZanDefaultDbus::requestCounts() const
{
    QHash<QString, QPair<quint64, quint64>> counts;
    const QHash<QString, ZanDbusCounts> summed = zanRequestCounts(this);
    for (auto it = summed.cbegin(); it != summed.cend(); ++it)
        counts.insert(it.key(), {it.value().served, it.value().failed});
    return counts;
}

void ZanDefaultDbus::logRemoved(const QString& address) const
{
    if (namedLogger.loggable(SubscriptionBit))
        namedLogger.log(SubscriptionBit, QStringLiteral("(-) %1").arg(address));
}

bool ZanDefaultDbus::bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
{
    if (url.host(QUrl::FullyDecoded).isEmpty())
        return false;
    const QString address = busAddress(url);
    QMutexLocker locker(&mutex);
    // Overwrites whatever was bound there, live or not; a null or expired pointer is stored
    // as it is and simply makes an expired entry.
    subscribers.insert(address, std::move(subscriber));
    if (namedLogger.loggable(SubscriptionBit))
        namedLogger.log(SubscriptionBit, QStringLiteral("(+) %1").arg(address));
    return true;
}

bool ZanDefaultDbus::find0(const QUrl& url)
{
    const QString address = busAddress(url);
    QMutexLocker locker(&mutex);
    return subscribers.contains(address);
}

QList<QUrl> ZanDefaultDbus::findAll0(const QRegularExpression& pattern)
{
    QList<QUrl> found;
    if (!pattern.isValid())
        return found;
    QMutexLocker locker(&mutex);
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        // Liveness is read without taking a strong pointer: a strong pointer taken here could
        // be the last one and destroy the subscriber under the bus lock.
        if (it.value().isNull()) {
            logRemoved(it.key());
            it = subscribers.erase(it);
            continue;
        }
        if (pattern.match(it.key()).hasMatch())
            found.append(QUrl(it.key()));
        ++it;
    }
    return found;
}

bool ZanDefaultDbus::invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    const QString host = url.host(QUrl::FullyDecoded);
    // A URL whose host does not parse ("//bad host/shutdown") comes back with an empty host,
    // but was meant for one subscriber: it reaches nobody rather than every subscriber.
    if (host.isEmpty() && !url.isValid() && !url.isEmpty())
        return false;

    if (namedLogger.loggable(InvocationBit) && !url.hasFragment())
        namedLogger.log(InvocationBit, QStringLiteral("(>) %1").arg(tracedUrl(url)));

    if (host.isEmpty())
        return broadcast(url, request, reply);

    const QString address = QLatin1String("//") % host % url.path(QUrl::FullyDecoded);
    // Declared before the lock so that the subscriber, should this be its last owner, is
    // released only after the lock.
    QSharedPointer<ZanDbusSubscriber> subscriber;
    ZanDbusCell* counts = nullptr;
    {
        QMutexLocker locker(&mutex);
        auto chosen = subscribers.constFind(address);
        if (chosen == subscribers.constEnd()) {
            chosen = subscribers.constFind(QLatin1String("//") % host);
            if (chosen == subscribers.constEnd())
                return false;
        }
        subscriber = chosen.value().toStrongRef();
        if (!subscriber) {
            // An expired exact entry does not fall back to the host entry.
            logRemoved(chosen.key());
            subscribers.erase(chosen);
            return false;
        }
        counts = zanRequestCell(this, chosen.key());
    }
    const bool served = call(*subscriber, url, request, reply, QString());
    zanCountRequest(counts, served);
    return served;
}

// A subscriber is plug-in code run on the caller's thread or in the middle of a broadcast: an
// exception from it is reported and counts as not handled, never reaching the caller.
bool ZanDefaultDbus::call(ZanDbusSubscriber& subscriber, const QUrl& url, QJsonObject* request,
                          QJsonObject* reply, const QString& address) const
{
    bool handled = false;
    QString thrown;
    if (zanCaught([&] { handled = subscriber.invoked(url, request, reply); }, thrown))
        return handled;
    const QString text = address.isEmpty()
                             ? QStringLiteral("subscriber for %1 %2; not handled").arg(tracedUrl(url), thrown)
                             : QStringLiteral("subscriber at %1 %2 in the broadcast of %3; not handled")
                                   .arg(address, thrown, tracedUrl(url));
    if (zanLogger && ZanLogger::warning(zanLogger))
        ZanLogger::warning(zanLogger, text);
    else if (zanLogger)
        namedLogger.log(InvocationBit, text);
    else
        qWarning("%s", qUtf8Printable(text));
    return false;
}

// The live entries are collected under the lock and called after it has been released, so
// a subscriber may bind, invoke or list on this bus from inside a broadcast, and the bus lock
// is never held while a subscriber takes other locks. Every subscriber that was live when the
// walk ran is called exactly once, even if its address is rebound meanwhile; one bound after
// the walk is not called by this broadcast. Only weak pointers are collected, so a subscriber
// whose owner lets go during the broadcast is not kept alive by it and is skipped if it has
// gone by its turn (its entry is removed by the next operation that meets it).
bool ZanDefaultDbus::broadcast(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    QVector<std::pair<QString, QWeakPointer<ZanDbusSubscriber>>> live;
    QVector<ZanDbusCell*> cells; // the request counts of each, by position
    {
        QMutexLocker locker(&mutex);
        live.reserve(subscribers.size());
        cells.reserve(subscribers.size());
        for (auto it = subscribers.begin(); it != subscribers.end();) {
            // Tested without a strong pointer, which could be the last one and destroy the
            // subscriber under the lock.
            if (it.value().isNull()) {
                logRemoved(it.key());
                it = subscribers.erase(it);
            } else {
                live.append({it.key(), it.value()});
                cells.append(zanRequestCell(this, it.key()));
                ++it;
            }
        }
    }

    const bool traced = !url.hasFragment();
    bool handled = false;
    for (const auto& entry : qAsConst(live)) {
        const QSharedPointer<ZanDbusSubscriber> subscriber = entry.second.toStrongRef();
        if (!subscriber)
            continue;
        if (traced && namedLogger.loggable(InvocationBit))
            namedLogger.log(InvocationBit, QStringLiteral("(>) %1 (%2)").arg(tracedUrl(url), entry.first));
        const bool served = call(*subscriber, url, request, reply, entry.first);
        zanCountRequest(cells.at(int(&entry - live.constData())), served);
        if (served)
            handled = true;
    }
    return handled;
}

ZanLogger* ZanDefaultDbus::getSetZanLogger(ZanLogger* logger)
{
    if (!logger)
        return nullptr;
    namedLogger = ZanNamedLogger(logger, QStringLiteral("zanbase"));
    zanLogger = logger;
    return logger;
}

ZanEmitter* ZanDefaultDbus::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanDbusDelegate>(this, emitter);
}
