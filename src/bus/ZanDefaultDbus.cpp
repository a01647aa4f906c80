// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultDbus.h>

#include <zanbase/ZanDbusDelegate.h>

#include "../core/zanhazard_p.h"
#include "../core/zancaught_p.h"
#include "zandbuscounters_p.h"

#include <QStringBuilder>
#include <QVector>

#include <utility>

const char* const ZanDefaultDbus::TypeName = "ZanDefaultDbus*";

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

// A URL's host and bus address.
struct Addresses
{
    QString host;
    QString address;
};

enum class MemoState
{
    Unused,
    Live,
    Gone
};

// Set by Memo itself; stays readable after the memo of its thread is destroyed.
thread_local MemoState memoState = MemoState::Unused;

// The addresses of the URL the thread asked for last: a thread that calls one URL again and
// again skips decoding and assembling them. Only its own thread touches it.
struct Memo
{
    Memo() { memoState = MemoState::Live; }
    ~Memo() { memoState = MemoState::Gone; }
    QUrl url;
    Addresses addresses;
};

thread_local Memo memo;

Addresses addressesOf(const QUrl& url)
{
    if (memoState == MemoState::Live && memo.url == url && !url.isEmpty())
        return memo.addresses;
    const QString host = url.host(QUrl::FullyDecoded);
    Addresses made{host, QLatin1String("//") % host % url.path(QUrl::FullyDecoded)};
    if (memoState != MemoState::Gone) {
        memo.url = url;
        memo.addresses = made;
    }
    return made;
}

// The URL as the trace writes it: a password given in it stays out of the log.
QString tracedUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

using Table = QHash<QString, QWeakPointer<ZanDbusSubscriber>>;

// What find and invoke read without the lock: a copy of the table as it was after a change.
// The copy shares the table's data until the next change detaches it, so publishing costs
// one allocation, and each change copies the table once.
struct Snapshot : ZanHazardNode
{
    explicit Snapshot(const Table& table)
        : table(table)
    {}
    const Table table;
};

// The subscriber at the exact address, else at the host's, with the calling thread's request
// counts of that entry in `cell`; null, with the key of the entry chosen in `expired`, when
// that entry has expired. `table` is the bus's table under its lock or a published copy held
// for the call, so the entry's key stays alive while its cell is looked up.
QSharedPointer<ZanDbusSubscriber> choose(const ZanDefaultDbus* bus, const Table& table,
                                         const QString& address, const QString& host, QString* expired,
                                         ZanDbusCell** cell)
{
    auto chosen = table.constFind(address);
    if (chosen == table.constEnd()) {
        chosen = table.constFind(QLatin1String("//") % host);
        if (chosen == table.constEnd())
            return QSharedPointer<ZanDbusSubscriber>();
    }
    QSharedPointer<ZanDbusSubscriber> strong = chosen.value().toStrongRef();
    if (strong)
        *cell = zanRequestCell(bus, chosen.key());
    else
        *expired = chosen.key();
    return strong;
}

// Called with the lock held after a change of the table; the caller retires the returned
// snapshot after the lock (deleting one may release subscribers).
ZanHazardNode* publish(const void* bus, const Table& table)
{
    ZanSideRecord* record = zanSideRecordOf(bus);
    return record ? record->current.exchange(new Snapshot(table)) : nullptr;
}
} // namespace

ZanDefaultDbus::ZanDefaultDbus()
{
    zanAttachSideRecord(this, new Snapshot(subscribers));
}

ZanDefaultDbus::~ZanDefaultDbus()
{
    zanDropCounts(this);
    zanRetire(zanDetachSideRecord(this));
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

template <class F> auto ZanDefaultDbus::lookUp(F&& look)
{
    // The snapshot when the thread can hold one, else a copy of the table taken under the lock.
    Table copy;
    ZanSideRecord* record = zanSideRecordOf(this);
    const ZanHazardGuard guard(record->current);
    if (const auto snapshot = static_cast<const Snapshot*>(guard.node()))
        return look(snapshot->table);
    {
        QMutexLocker locker(&mutex);
        copy = subscribers;
    }
    return look(copy);
}

template <class F> void ZanDefaultDbus::forEachLive(F&& visit)
{
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        bool removed = false;
        for (auto it = subscribers.begin(); it != subscribers.end();) {
            // Liveness is read without taking a strong pointer: a strong pointer taken here
            // could be the last one and destroy the subscriber under the bus lock.
            if (it.value().isNull()) {
                logRemoved(it.key());
                it = subscribers.erase(it);
                removed = true;
            } else {
                visit(it.key(), it.value());
                ++it;
            }
        }
        if (removed)
            previous = publish(this, subscribers);
    }
    zanRetire(previous);
}

QSharedPointer<ZanDbusSubscriber> ZanDefaultDbus::lockedChoice(const QString& address, const QString& host,
                                                               ZanDbusCell** cell)
{
    // Declared before the lock so that the subscriber, should this be its last owner, is
    // released only after the lock.
    QSharedPointer<ZanDbusSubscriber> subscriber;
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        QString expired;
        subscriber = choose(this, subscribers, address, host, &expired, cell);
        if (!subscriber && !expired.isNull()) {
            logRemoved(expired);
            subscribers.remove(expired);
            previous = publish(this, subscribers);
        }
    }
    zanRetire(previous);
    return subscriber;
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
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        // Overwrites whatever was bound there, live or not; a null or expired pointer is stored
        // as it is and simply makes an expired entry.
        subscribers.insert(address, subscriber);
        previous = publish(this, subscribers);
        if (namedLogger.loggable(SubscriptionBit))
            namedLogger.log(SubscriptionBit, QStringLiteral("(+) %1").arg(address));
    }
    zanRetire(previous);
    return true;
}

bool ZanDefaultDbus::find0(const QUrl& url)
{
    const QString address = addressesOf(url).address;
    return lookUp([&](const Table& table) { return table.contains(address); });
}

QList<QUrl> ZanDefaultDbus::findAll0(const QRegularExpression& pattern)
{
    QList<QUrl> found;
    if (!pattern.isValid())
        return found;
    forEachLive([&](const QString& address, const QWeakPointer<ZanDbusSubscriber>&) {
        if (pattern.match(address).hasMatch())
            found.append(QUrl(address));
    });
    return found;
}

bool ZanDefaultDbus::invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    const Addresses addresses = addressesOf(url);
    const QString& host = addresses.host;
    // A URL whose host does not parse ("//bad host/shutdown") comes back with an empty host,
    // but was meant for one subscriber: it reaches nobody rather than every subscriber.
    if (host.isEmpty() && !url.isValid() && !url.isEmpty())
        return false;

    if (namedLogger.loggable(InvocationBit) && !url.hasFragment())
        namedLogger.log(InvocationBit, QStringLiteral("(>) %1").arg(tracedUrl(url)));

    if (host.isEmpty())
        return broadcast(url, request, reply);

    const QString& address = addresses.address;
    // The subscriber is called after the table is let go, so a subscriber that calls back
    // holds nothing of the bus.
    QString expired;
    ZanDbusCell* counts = nullptr;
    QSharedPointer<ZanDbusSubscriber> subscriber =
        lookUp([&](const Table& table) { return choose(this, table, address, host, &expired, &counts); });
    // An expired entry in the copy read may have been rebound since (the new subscriber bound
    // before the old one went): the table itself decides, and drops the entry if it is still
    // expired. An expired exact entry does not fall back to the host entry.
    if (!subscriber && !expired.isNull())
        subscriber = lockedChoice(address, host, &counts);
    if (!subscriber)
        return false;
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
    forEachLive([&](const QString& address, const QWeakPointer<ZanDbusSubscriber>& subscriber) {
        live.append({address, subscriber});
        cells.append(zanRequestCell(this, address));
    });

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
