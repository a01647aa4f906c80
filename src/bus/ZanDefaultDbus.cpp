// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultDbus.h>

#include <zanbase/ZanDbusDelegate.h>

#include "../core/zancaught_p.h"
#include "../core/zanplatform_p.h"
#include "zandefaultdbus_p.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringBuilder>
#include <QVector>

#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

const char* const ZanDefaultDbus::TypeName = "ZanDefaultDbus*";

namespace {
enum : int
{
    SubscriptionBit = 4,
    InvocationBit = 8,
};

using Node = ZanDbusTrie::Node;

// The hash seed is fixed, so a table has the same shape in every run: addresses are bound by
// the process's own code, never chosen from outside, and a request from outside only looks one
// up, which costs one walk whatever the hashes.
using RawHash = decltype(qHash(QStringView()));
constexpr RawHash Seed = 0x5a4e;

// Spreads a hash's bits over the low ones the trie reads first.
uint mixed(RawHash raw)
{
    return uint((quint64(raw) * 0x9E3779B97F4A7C15ull) >> 32);
}

// A URL's host and path as the bus reads them, with the hashes of its bus address and its host
// address: the address is "//" + host + path, hashed by its parts, so a lookup never assembles it.
struct Resolved
{
    QString host;
    QString path;
    uint hostHash = 0;
    uint hash = 0;

    void read(const QUrl& url)
    {
        host = url.host(QUrl::FullyDecoded);
        path = url.path(QUrl::FullyDecoded);
        const RawHash raw = qHash(QStringView(host), Seed);
        hostHash = mixed(raw);
        hash = path.isEmpty() ? hostHash : mixed(qHash(QStringView(path), raw));
    }

    QString address() const { return QLatin1String("//") % host % path; }
};

// Whether `entry` is at "//" + host + path.
bool isAt(const ZanDbusEntry& entry, const QString& host, const QString& path)
{
    const QStringView address = entry.text();
    return address.size() == 2 + host.size() + path.size() && address.mid(2, host.size()) == host &&
           address.mid(2 + host.size()) == path;
}

// A thread's resolved URLs, by the address of the QUrl object asked for, each found again by
// the URL's shared data: a copy of the URL is kept, so the data cannot go and be reused while it
// is here, and a QUrl detaches before any change, so the same data is the same URL. A thread that
// calls the same URL objects again skips decoding, copying, hashing and comparing their parts. It
// starts small and doubles (up to 1,024 URLs) each time the thread has missed 64 times per slot,
// so that a thread that calls the bus now and then keeps a few hundred bytes and one that calls
// many URLs all the time keeps them all; reading a URL again costs more than the rest of a
// directed call (the bus rows of bench_dbus run about twice as long without it). Only its own
// thread touches it; freed when the thread ends.
struct UrlCache
{
    struct Slot
    {
        QUrl url;
        Resolved resolved;
        // The URL data that last missed here: a slot is taken over only by one that misses
        // twice in a row, so that URLs called in turn among more than the cache holds cost no
        // more than reading them.
        const void* missed = nullptr;
    };

    explicit UrlCache(int bits)
        : bits(bits)
        , slots(size_t(1) << bits)
    {}

    Slot& slot(const QUrl& url) { return slots[(quintptr(&url) / sizeof(QUrl)) & (slots.size() - 1)]; }

    const int bits;
    std::vector<Slot> slots;
    size_t misses = 0;
};

// Constant-initialised with trivial destructors, so a read needs no initialisation check. The
// default thread-local model: the initial-exec one saved no measurable time here.
thread_local UrlCache* urlCache = nullptr;
thread_local bool urlCacheGone = false;

struct UrlCacheRelease
{
    bool armed = false;
    ~UrlCacheRelease()
    {
        delete urlCache;
        urlCache = nullptr;
        urlCacheGone = true;
    }
};
thread_local UrlCacheRelease urlCacheRelease;

// `url` resolved: in the thread's cache, valid until the thread's next bus call, or in
// `scratch`.
const Resolved& resolve(const QUrl& url, Resolved& scratch)
{
    // Only read: data_ptr() hands out the URL's shared data without detaching it.
    const void* data = const_cast<QUrl&>(url).data_ptr();
    UrlCache* cache = urlCache;
    if (Q_UNLIKELY(!cache) && data && !urlCacheGone) {
        urlCacheRelease.armed = true; // registers the release at the thread's end
        cache = urlCache = new UrlCache(3);
    }
    if (Q_UNLIKELY(!cache || !data)) {
        scratch.read(url);
        return scratch;
    }
    UrlCache::Slot& slot = cache->slot(url);
    if (slot.url.data_ptr() == data)
        return slot.resolved;
    if (Q_UNLIKELY(++cache->misses == 64 * cache->slots.size()) && cache->bits < 10) {
        const int bits = cache->bits + 1;
        delete cache;
        urlCache = new UrlCache(bits);
    } else if (slot.missed != data) {
        slot.missed = data;
    } else {
        slot.resolved.read(url);
        slot.url = url;
        return slot.resolved;
    }
    scratch.read(url);
    return scratch;
}

// The URL as the trace writes it: a password given in it stays out of the log.
QString tracedUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

// The garbage of one era (see ZanDbusGeneration), freed once it and every older era have ended.
struct Era
{
    ZanDbusGarbage garbage;
    bool ended = false;
};

// A bus's eras, oldest first; outlives the bus while readers may hold one of its generations.
struct Eras
{
    std::mutex mutex;
    std::deque<Era*> eras;
    // The memory of the bus's entries, used under the bus's lock; released when no era is left,
    // after the last garbage (the entries among it) has been freed.
    ZanDbusEntryMemory entries;

    void add(Era* era)
    {
        std::lock_guard<std::mutex> locker(mutex);
        eras.push_back(era);
    }
    // A node replaced in one era may still be reached from a root of an older era, so garbage
    // is freed in order: each era's when it and all older ones have ended.
    void end(Era* era)
    {
        ZanDbusGarbage freed;
        {
            std::lock_guard<std::mutex> locker(mutex);
            era->ended = true;
            while (!eras.empty() && eras.front()->ended) {
                freed.append(std::move(eras.front()->garbage));
                delete eras.front();
                eras.pop_front();
            }
        }
        freed.free();
    }
};

} // namespace

// What find and invoke read without the lock, through a hazard pointer. A change of the table
// stores its new root here; the nodes it replaced wait in the generation's era, so whatever
// root a reader read from the generation it holds stays whole. A hazard pointer's retirement
// costs a process-wide fence, so a new generation starts only after a change leaves enough
// garbage (a share of the table, so that its memory stays small beside the table's), and its
// cost spreads over many changes.
struct ZanDbusGeneration final : ZanHazardNode
{
    ZanDbusGeneration(const Node* root, std::shared_ptr<Eras> eras)
        : root(root)
        , era(new Era)
        , eras(std::move(eras))
    {
        this->eras->add(era);
    }
    ~ZanDbusGeneration() override { eras->end(era); }

    std::atomic<const Node*> root;
    Era* const era;
    const std::shared_ptr<Eras> eras;
};

ZanDefaultDbusPrivate::ZanDefaultDbusPrivate()
    : current(new ZanDbusGeneration(nullptr, std::make_shared<Eras>()))
{
    published.store(current, std::memory_order_relaxed);
}

ZanDbusGarbage& ZanDefaultDbusPrivate::garbage()
{
    return current->era->garbage;
}

namespace {
// The entry a directed request reaches: the one at the exact address, else at the host's; its
// subscriber, null when none or when the entry chosen has expired (then in `expired`).
QSharedPointer<ZanDbusSubscriber> choose(const Node* root, const Resolved& url, ZanDbusEntry** entry,
                                         ZanDbusEntry** expired)
{
    ZanDbusEntry* chosen =
        ZanDbusTrie::find(root, url.hash, [&](const ZanDbusEntry& e) { return isAt(e, url.host, url.path); });
    if (!chosen) {
        chosen = ZanDbusTrie::find(root, url.hostHash,
                                   [&](const ZanDbusEntry& e) { return isAt(e, url.host, QString()); });
        if (!chosen)
            return QSharedPointer<ZanDbusSubscriber>();
    }
    const ZanDbusBinding* binding = chosen->binding.load(std::memory_order_acquire);
    QSharedPointer<ZanDbusSubscriber> strong =
        binding ? binding->subscriber.toStrongRef() : QSharedPointer<ZanDbusSubscriber>();
    *(strong ? entry : expired) = chosen;
    return strong;
}

using Clock = std::chrono::steady_clock;

// One request in TimedEvery on each thread is timed for its address's latency bands, the
// first one included: two reads of the clock cost about as much as the rest of a request, and
// timing every one took the bus past the lock-free floor of its benchmarks. The counts of
// served and failed requests stay exact.
constexpr quint32 TimedEvery = 16;

ZAN_HOT_THREAD_LOCAL quint32 requestsOnThisThread = 0;

// The time a request that is to be timed starts; null when it is not timed.
std::optional<Clock::time_point> startIfTimed()
{
    if (requestsOnThisThread++ % TimedEvery != 0)
        return std::nullopt;
    return Clock::now();
}

// Counts a request, and when it was timed (from `start` until now) its duration. The first
// timed one makes the entry's latency bands; of two threads making them at once, one keeps
// its own.
void count(ZanDbusEntry* entry, bool served, const std::optional<Clock::time_point>& start)
{
    (served ? entry->served : entry->failed).fetch_add(1, std::memory_order_relaxed);
    if (!start)
        return;
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start).count();
    ZanDbusLatency* latency = entry->latency.load(std::memory_order_acquire);
    if (!latency) {
        auto made = std::make_unique<ZanDbusLatency>();
        if (entry->latency.compare_exchange_strong(latency, made.get(), std::memory_order_acq_rel))
            latency = made.release();
    }
    latency->add(quint64(took > 0 ? took : 0));
}
} // namespace

ZanDefaultDbus::ZanDefaultDbus()
    : d(new ZanDefaultDbusPrivate)
{}

ZanDefaultDbus::~ZanDefaultDbus()
{
    // No call runs on a bus being destroyed, but an older era may still wait for a reader of
    // this one to finish: the table goes with the last era.
    ZanDefaultDbusPrivate* state = d.get();
    ZanDbusGarbage& garbage = state->garbage();
    ZanDbusTrie::forEach(state->root, [&](const ZanDbusEntry* entry) {
        garbage.add(entry, entry->binding.load(std::memory_order_relaxed));
        garbage.add(entry);
    });
    for (const ZanDbusEntry* entry : qAsConst(state->unbound))
        garbage.add(entry);
    ZanDbusTrie::release(state->root, garbage);
    zanRetire(state->published.exchange(nullptr));
}

namespace {
// Every bound address with whether its subscriber is still alive; nothing is removed. Under
// the bus's lock.
QList<QPair<QString, bool>> boundAddresses(const ZanDefaultDbusPrivate* state)
{
    QList<QPair<QString, bool>> bound;
    bound.reserve(int(state->size));
    // Liveness without a strong pointer, which could be the last one.
    ZanDbusTrie::forEach(state->root, [&](const ZanDbusEntry* entry) {
        bound.append(
            {entry->address(), !entry->binding.load(std::memory_order_relaxed)->subscriber.isNull()});
    });
    return bound;
}

// An entry's counts as read at one moment; the latency bands come as "bounds-ns" (the upper
// bound of each band but the last), "counts" (per band) and "sum-ns".
struct Counts
{
    quint64 served = 0;
    quint64 failed = 0;
    QJsonObject latency;
};

QJsonObject latencyOf(const ZanDbusLatency* latency)
{
    QJsonArray bounds;
    QJsonArray counts;
    for (int band = 0; band < ZanDbusLatency::Bands; ++band) {
        if (band < ZanDbusLatency::Bands - 1)
            bounds.append(double(ZanDbusLatency::bound(band)));
        counts.append(double(latency ? latency->counts[band].load(std::memory_order_relaxed) : 0));
    }
    return QJsonObject{
        {QStringLiteral("bounds-ns"), bounds},
        {QStringLiteral("counts"), counts},
        {QStringLiteral("sum-ns"), double(latency ? latency->sumNs.load(std::memory_order_relaxed) : 0)}};
}

// Per address, the requests its subscriber served (returned true) and failed (returned false)
// since the bus was made, and how long they took; addresses never counted are left out.
// Counted without a lock on the request path (relaxed atomic adds in the address's entry);
// listed under the bus's lock.
QHash<QString, Counts> requestCounts(const ZanDefaultDbusPrivate* state)
{
    QHash<QString, Counts> counts;
    const auto add = [&](const ZanDbusEntry* entry) {
        const quint64 served = entry->served.load(std::memory_order_relaxed);
        const quint64 failed = entry->failed.load(std::memory_order_relaxed);
        if (served || failed)
            counts.insert(entry->address(),
                          {served, failed, latencyOf(entry->latency.load(std::memory_order_acquire))});
    };
    ZanDbusTrie::forEach(state->root, add);
    for (const ZanDbusEntry* entry : state->unbound)
        add(entry);
    return counts;
}

// One entry per address, in address order: bound ones and those that were counted and are no
// longer bound (listed as not bound).
QJsonArray addressList(const QList<QPair<QString, bool>>& addressesBound,
                       const QHash<QString, Counts>& counts)
{
    QHash<QString, int> state; // 0 counted only, 1 bound and expired, 2 bound and alive
    for (const auto& entry : addressesBound)
        state.insert(entry.first, entry.second ? 2 : 1);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        state.insert(it.key(), state.value(it.key(), 0));
    QStringList addresses = state.keys();
    addresses.sort();
    QJsonArray list;
    for (const QString& address : qAsConst(addresses)) {
        const Counts count = counts.value(address);
        list.append(QJsonObject{
            {QStringLiteral("address"), address},
            {QStringLiteral("bound"), state.value(address) > 0},
            {QStringLiteral("alive"), state.value(address) == 2},
            {QStringLiteral("served"), double(count.served)},
            {QStringLiteral("failed"), double(count.failed)},
            {QStringLiteral("latency"), count.latency.isEmpty() ? latencyOf(nullptr) : count.latency}});
    }
    return list;
}
} // namespace

QJsonObject ZanDefaultDbus::status()
{
    QList<QPair<QString, bool>> bound;
    QHash<QString, Counts> counts;
    {
        QMutexLocker locker(&mutex);
        const ZanDefaultDbusPrivate* state = d.get();
        bound = boundAddresses(state);
        counts = requestCounts(state);
    }
    return QJsonObject{{QStringLiteral("addresses"), addressList(bound, counts)}};
}

template <class F> auto ZanDefaultDbus::lookUp(F&& look)
{
    // The root as last published when the thread can hold its generation, else the table's
    // under the lock (its nodes do not change while the lock is held).
    const ZanHazardGuard guard(d->published);
    if (const auto generation = static_cast<const ZanDbusGeneration*>(guard.node()))
        return look(generation->root.load(std::memory_order_acquire));
    QMutexLocker locker(&mutex);
    return look(d->root);
}

// Called with the lock held after a change of the table: readers see the new root. Returns the
// generation the caller retires after the lock, when a new one began.
static ZanHazardNode* publish(ZanDefaultDbusPrivate* state)
{
    ZanDbusGeneration* current = state->current;
    current->root.store(state->root, std::memory_order_release);
    if (state->garbage().size() < 64 + state->size / 16)
        return nullptr;
    state->current = new ZanDbusGeneration(state->root, current->eras);
    return state->published.exchange(state->current);
}

// Under the lock, once `entry` is out of the trie: keeps it with its counts, unbound.
static void unbound(ZanDefaultDbusPrivate* state, ZanDbusEntry* entry)
{
    --state->size;
    state->garbage().add(entry, entry->binding.exchange(nullptr, std::memory_order_relaxed));
    state->unbound.insert(entry->text(), entry);
}

template <class F> void ZanDefaultDbus::forEachLive(F&& visit)
{
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        ZanDefaultDbusPrivate* state = d.get();
        QVector<ZanDbusEntry*> expired;
        // One walk visits the live entries and takes out the expired ones, copying each node
        // at most once however many go. Liveness is read without taking a strong pointer: a
        // strong pointer taken here could be the last one and destroy the subscriber under the
        // bus lock.
        state->root = ZanDbusTrie::removeIf(
            state->root,
            [&](ZanDbusEntry* entry) {
                const ZanDbusBinding* binding = entry->binding.load(std::memory_order_relaxed);
                if (binding->subscriber.isNull()) {
                    expired.append(entry);
                    return true;
                }
                visit(entry, binding->subscriber);
                return false;
            },
            state->garbage());
        for (ZanDbusEntry* entry : qAsConst(expired)) {
            logRemoved(entry->text());
            unbound(state, entry);
        }
        if (!expired.isEmpty())
            previous = publish(state);
    }
    zanRetire(previous);
}

QSharedPointer<ZanDbusSubscriber> ZanDefaultDbus::lockedChoice(const void* resolved, ZanDbusEntry** entry)
{
    // Declared before the lock so that the subscriber, should this be its last owner, is
    // released only after the lock.
    QSharedPointer<ZanDbusSubscriber> subscriber;
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        ZanDefaultDbusPrivate* state = d.get();
        ZanDbusEntry* expired = nullptr;
        subscriber = choose(state->root, *static_cast<const Resolved*>(resolved), entry, &expired);
        if (expired) {
            state->root = ZanDbusTrie::remove(state->root, expired, state->garbage());
            unbound(state, expired);
            previous = publish(state);
            logRemoved(expired->text());
        }
    }
    zanRetire(previous);
    return subscriber;
}

void ZanDefaultDbus::logRemoved(QStringView address) const
{
    if (namedLogger.loggable(SubscriptionBit))
        namedLogger.log(SubscriptionBit, QStringLiteral("(-) %1").arg(address));
}

bool ZanDefaultDbus::bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber)
{
    Resolved scratch;
    const Resolved& resolved = resolve(url, scratch);
    if (resolved.host.isEmpty())
        return false;
    const uint hash = resolved.hash;
    const QString address = resolved.address();
    const auto at = [&](const ZanDbusEntry& entry) { return entry.text() == address; };
    ZanHazardNode* previous = nullptr;
    {
        QMutexLocker locker(&mutex);
        ZanDefaultDbusPrivate* state = d.get();
        // Overwrites whatever was bound there, live or not; a null or expired pointer is stored
        // as it is and simply makes an expired entry.
        ZanDbusEntry* entry = ZanDbusTrie::find(state->root, hash, at);
        if (entry) {
            const auto binding = new ZanDbusBinding{std::move(subscriber)};
            state->garbage().add(entry, entry->binding.exchange(binding, std::memory_order_release));
        } else {
            entry = state->unbound.isEmpty() ? nullptr : state->unbound.take(QStringView(address));
            if (entry) {
                // Readers of an older root may still meet the entry.
                entry->binding.store(new ZanDbusBinding{std::move(subscriber)}, std::memory_order_release);
            } else {
                entry = ZanDbusEntry::make(address, hash, state->current->eras->entries);
                entry->first.subscriber = std::move(subscriber);
                entry->binding.store(&entry->first, std::memory_order_relaxed);
            }
            state->root = ZanDbusTrie::insert(state->root, entry, state->garbage());
            ++state->size;
        }
        previous = publish(state);
        if (namedLogger.loggable(SubscriptionBit))
            namedLogger.log(SubscriptionBit, QStringLiteral("(+) %1").arg(address));
    }
    zanRetire(previous);
    return true;
}

bool ZanDefaultDbus::find0(const QUrl& url)
{
    Resolved scratch;
    const Resolved& resolved = resolve(url, scratch);
    return lookUp([&](const Node* root) {
        return ZanDbusTrie::find(root, resolved.hash, [&](const ZanDbusEntry& entry) {
                   return isAt(entry, resolved.host, resolved.path);
               }) != nullptr;
    });
}

QList<QUrl> ZanDefaultDbus::findAll0(const QRegularExpression& pattern)
{
    QList<QUrl> found;
    if (!pattern.isValid())
        return found;
    forEachLive([&](const ZanDbusEntry* entry, const QWeakPointer<ZanDbusSubscriber>&) {
        const QStringView text = entry->text();
        // The match holds the text only while it lives.
        if (pattern.match(QString::fromRawData(text.data(), int(text.size()))).hasMatch())
            found.append(QUrl(text.toString()));
    });
    return found;
}

bool ZanDefaultDbus::invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    Resolved scratch;
    const Resolved* resolved = &resolve(url, scratch);
    const bool hostless = resolved->host.isEmpty();
    // A URL whose host does not parse ("//bad host/shutdown") comes back with an empty host,
    // but was meant for one subscriber: it reaches nobody rather than every subscriber.
    if (hostless && !url.isValid() && !url.isEmpty())
        return false;

    if (namedLogger.loggable(InvocationBit) && !url.hasFragment()) {
        namedLogger.log(InvocationBit, QStringLiteral("(>) %1").arg(tracedUrl(url)));
        // The logger may have used the bus on this thread, and with it the thread's cache.
        resolved = &resolve(url, scratch);
    }

    if (hostless)
        return broadcast(url, request, reply);

    // The subscriber is called after the table is let go, so a subscriber that calls back
    // holds nothing of the bus.
    ZanDbusEntry* entry = nullptr;
    ZanDbusEntry* expired = nullptr;
    QSharedPointer<ZanDbusSubscriber> subscriber =
        lookUp([&](const Node* root) { return choose(root, *resolved, &entry, &expired); });
    // An expired entry in the root read may have been rebound since (the new subscriber bound
    // before the old one went): the table itself decides, and drops the entry if it is still
    // expired. An expired exact entry does not fall back to the host entry.
    if (!subscriber && expired)
        subscriber = lockedChoice(resolved, &entry);
    if (!subscriber)
        return false;
    const std::optional<Clock::time_point> start = startIfTimed();
    const bool served = call(*subscriber, url, request, reply, QString());
    count(entry, served, start);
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
    QVector<std::pair<ZanDbusEntry*, QWeakPointer<ZanDbusSubscriber>>> live;
    forEachLive([&](ZanDbusEntry* entry, const QWeakPointer<ZanDbusSubscriber>& subscriber) {
        live.append({entry, subscriber});
    });

    const bool traced = !url.hasFragment();
    bool handled = false;
    for (const auto& one : qAsConst(live)) {
        const QSharedPointer<ZanDbusSubscriber> subscriber = one.second.toStrongRef();
        if (!subscriber)
            continue;
        const QString address = one.first->address();
        if (traced && namedLogger.loggable(InvocationBit))
            namedLogger.log(InvocationBit, QStringLiteral("(>) %1 (%2)").arg(tracedUrl(url), address));
        const std::optional<Clock::time_point> start = startIfTimed();
        const bool served = call(*subscriber, url, request, reply, address);
        count(one.first, served, start);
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
