// SPDX-License-Identifier: MIT
// Directed bus requests through the bus delegate, side by side with the least a directed
// request must do: the address from the parsed URL, one lookup in a table read without a lock,
// weak to strong pointer, the virtual call and one count in the entry found. Each thread calls 1,
// 2, 16 or 1,000 distinct URLs in turn, on 1 and 15 threads: all bound to one shared subscriber
// (every thread calls the same URLs), or each thread's URLs bound to a subscriber of its own. The
// same lookup under a mutex is a second floor, and a direct virtual call and a by-name
// QMetaObject::invokeMethod are measured on one URL. Binding 1,000 to 100,000 subscribers is
// measured beside filling a plain QHash with the same addresses, with the heap bytes each
// subscriber takes in both, and dropping as many expired subscribers beside erasing them from it.
#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDefaultDbus.h>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QRegularExpression>
#include <QStringBuilder>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

class Subscriber : public QObject, public ZanDbusSubscriber
{
    Q_OBJECT

public:
    // Q_INVOKABLE lets BM_InvokeMethodByName find this by its name, while the other benchmarks
    // reach it as a virtual.
    Q_INVOKABLE bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        // True for every benchmark here, since each passes a non-empty URL and two distinct
        // objects.
        return !url.isEmpty() && request != reply;
    }

private:
    // Keeps the reference counts of subscribers made one after another (each request writes its
    // subscriber's) on cache lines of their own, as for subscribers made apart: otherwise the
    // threads calling their own subscribers would share the lines of their neighbours'.
    [[maybe_unused]] char apart[128] = {};
};

const int MaxThreads = 15;
const int MaxUrls = 1000;

// The URL texts benchmark thread `thread` calls: the shared subscriber's, the same on every
// thread, or the thread's own.
QString sharedText(int index)
{
    return QStringLiteral("//shared%1/bench/path").arg(index);
}
QString ownText(int thread, int index)
{
    return QStringLiteral("//thread%1/bench/path%2").arg(thread).arg(index);
}

// Parsed on the calling thread: no two threads share a URL's data, as when each parses its own.
std::vector<QUrl> parsed(int count, int thread, bool own)
{
    std::vector<QUrl> urls;
    for (int i = 0; i < count; ++i)
        urls.emplace_back(own ? ownText(thread % MaxThreads, i) : sharedText(i));
    return urls;
}

QSharedPointer<Subscriber>& sharedSubscriber()
{
    static QSharedPointer<Subscriber> shared = QSharedPointer<Subscriber>::create();
    return shared;
}

QList<QSharedPointer<Subscriber>>& threadSubscribers()
{
    static QList<QSharedPointer<Subscriber>> list = [] {
        QList<QSharedPointer<Subscriber>> l;
        for (int i = 0; i < MaxThreads; ++i)
            l.append(QSharedPointer<Subscriber>::create());
        return l;
    }();
    return list;
}

// Every address the request benchmarks call, with its subscriber.
template <class F> void forEachBenchAddress(F&& visit)
{
    for (int i = 0; i < MaxUrls; ++i)
        visit(QUrl(sharedText(i)), sharedSubscriber());
    for (int t = 0; t < MaxThreads; ++t) {
        for (int i = 0; i < MaxUrls; ++i)
            visit(QUrl(ownText(t, i)), threadSubscribers().at(t));
    }
}

// The bus behind its delegate, as every user holds it. Logging is off: no logger is wired.
ZanDbus* busDelegate()
{
    static ZanDbusDelegate* delegate = [] {
        auto d = new ZanDbusDelegate(new ZanDefaultDbus);
        forEachBenchAddress([d](const QUrl& url, const QSharedPointer<Subscriber>& subscriber) {
            ZanDbus::bind(d, url, subscriber);
        });
        return d;
    }();
    return delegate;
}

QString address(const QUrl& url)
{
    return QLatin1String("//") % url.host(QUrl::FullyDecoded) % url.path(QUrl::FullyDecoded);
}

// The least a directed request does: the table is filled before the threads start and read
// without a lock; the entry found is counted with one relaxed atomic add.
struct Emulation
{
    struct Entry
    {
        QWeakPointer<ZanDbusSubscriber> subscriber;
        std::atomic<quint64> served{0};
        std::atomic<quint64> failed{0};
    };
    QHash<QString, Entry*> table;
    QMutex mutex; // for the locked variant only

    Emulation()
    {
        forEachBenchAddress([this](const QUrl& url, const QSharedPointer<Subscriber>& subscriber) {
            auto entry = new Entry;
            entry->subscriber = subscriber;
            table.insert(address(url), entry);
        });
    }

    static bool call(const Entry* entry, QSharedPointer<ZanDbusSubscriber> strong, const QUrl& url,
                     QJsonObject* request, QJsonObject* reply)
    {
        if (!strong)
            return false;
        const bool served = strong->invoked(url, request, reply);
        std::atomic<quint64>& counter =
            const_cast<Entry*>(entry)->*(served ? &Entry::served : &Entry::failed);
        counter.fetch_add(1, std::memory_order_relaxed);
        return served;
    }

    bool invoke(const QUrl& url, QJsonObject* request, QJsonObject* reply) const
    {
        const Entry* entry = table.value(address(url));
        return entry && call(entry, entry->subscriber.toStrongRef(), url, request, reply);
    }

    bool lockedInvoke(const QUrl& url, QJsonObject* request, QJsonObject* reply)
    {
        const QString key = address(url);
        const Entry* entry;
        QSharedPointer<ZanDbusSubscriber> strong;
        {
            QMutexLocker locker(&mutex);
            entry = table.value(key);
            if (!entry)
                return false;
            strong = entry->subscriber.toStrongRef();
        }
        return call(entry, std::move(strong), url, request, reply);
    }
};

Emulation& emulation()
{
    static Emulation e;
    return e;
}

// Calls `invoke` on the thread's URLs in turn.
template <class F> void callInTurn(benchmark::State& state, bool own, F&& invoke)
{
    const std::vector<QUrl> urls = parsed(int(state.range(0)), state.thread_index(), own);
    QJsonObject request, reply;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(invoke(urls[i], &request, &reply));
        if (++i == urls.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SharedSubscriberInvokeThroughDelegate(benchmark::State& state)
{
    ZanDbus* bus = busDelegate();
    callInTurn(state, false, [bus](const QUrl& url, QJsonObject* request, QJsonObject* reply) {
        return ZanDbus::invoke(bus, url, request, reply);
    });
}

void BM_EmulatedSharedSubscriberInvoke(benchmark::State& state)
{
    const Emulation& e = emulation();
    callInTurn(state, false, [&e](const QUrl& url, QJsonObject* request, QJsonObject* reply) {
        return e.invoke(url, request, reply);
    });
}

void BM_OwnSubscriberInvokeThroughDelegate(benchmark::State& state)
{
    ZanDbus* bus = busDelegate();
    callInTurn(state, true, [bus](const QUrl& url, QJsonObject* request, QJsonObject* reply) {
        return ZanDbus::invoke(bus, url, request, reply);
    });
}

void BM_EmulatedOwnSubscriberInvoke(benchmark::State& state)
{
    const Emulation& e = emulation();
    callInTurn(state, true, [&e](const QUrl& url, QJsonObject* request, QJsonObject* reply) {
        return e.invoke(url, request, reply);
    });
}

void BM_LockedEmulatedOwnSubscriberInvoke(benchmark::State& state)
{
    Emulation& e = emulation();
    callInTurn(state, true, [&e](const QUrl& url, QJsonObject* request, QJsonObject* reply) {
        return e.lockedInvoke(url, request, reply);
    });
}

void BM_DirectVirtualInvoked(benchmark::State& state)
{
    ZanDbusSubscriber* target = sharedSubscriber().data();
    const QUrl url(sharedText(0));
    QJsonObject request, reply;
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(target->invoked(url, &request, &reply));
    }
}

void BM_InvokeMethodByName(benchmark::State& state)
{
    QObject* target = sharedSubscriber().data();
    const QUrl url(sharedText(0));
    QJsonObject request, reply;
    for (auto _ : state) {
        bool result = false;
        QMetaObject::invokeMethod(target, "invoked", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                  Q_ARG(QUrl, url), Q_ARG(QJsonObject*, &request),
                                  Q_ARG(QJsonObject*, &reply));
        benchmark::DoNotOptimize(result);
    }
}

// The subscribers and URLs of the binding benchmarks, one per device of a host.
struct Devices
{
    std::vector<QUrl> urls;
    std::vector<QSharedPointer<ZanDbusSubscriber>> subscribers;
};

const Devices& devices(int count)
{
    static Devices all;
    while (int(all.urls.size()) < count) {
        all.urls.emplace_back(QStringLiteral("//device%1/state").arg(all.urls.size()));
        all.subscribers.emplace_back(QSharedPointer<Subscriber>::create());
    }
    return all;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Times `fill(count)` on a table `make()` makes fresh for each iteration, and counts the heap
// bytes the table holds afterwards per entry.
template <class Make, class Fill> void timeFill(benchmark::State& state, Make&& make, Fill&& fill)
{
    const int count = int(state.range(0));
    devices(count);
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heapInUse();
        auto table = make();
        state.ResumeTiming();
        fill(*table, count);
        state.PauseTiming();
        bytes = heapInUse() - before;
        table.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_subscriber"] = double(bytes) / count;
}

void BM_QHashFill(benchmark::State& state)
{
    using Table = QHash<QString, QWeakPointer<ZanDbusSubscriber>>;
    timeFill(
        state, [] { return std::make_unique<Table>(); },
        [](Table& table, int count) {
            const Devices& d = devices(count);
            for (int i = 0; i < count; ++i)
                table.insert(address(d.urls[size_t(i)]), d.subscribers[size_t(i)]);
        });
}

void BM_BindSubscribers(benchmark::State& state)
{
    timeFill(
        state, [] { return std::make_unique<ZanDefaultDbus>(); },
        [](ZanDefaultDbus& bus, int count) {
            const Devices& d = devices(count);
            for (int i = 0; i < count; ++i)
                ZanDbus::bind(&bus, d.urls[size_t(i)], d.subscribers[size_t(i)]);
        });
}

// Times dropping `count` expired subscribers from a table `make()` fills for each iteration.
template <class Make, class Drop> void timeDrop(benchmark::State& state, Make&& make, Drop&& drop)
{
    const int count = int(state.range(0));
    const Devices& d = devices(count);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<QSharedPointer<ZanDbusSubscriber>> gone;
        for (int i = 0; i < count; ++i)
            gone.emplace_back(QSharedPointer<Subscriber>::create());
        auto table = make(d.urls, gone);
        gone.clear();
        state.ResumeTiming();
        drop(*table);
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}

// What the least table does: one walk that erases every expired entry.
void BM_QHashDropExpired(benchmark::State& state)
{
    using Table = QHash<QString, QWeakPointer<ZanDbusSubscriber>>;
    timeDrop(
        state,
        [](const std::vector<QUrl>& urls, const std::vector<QSharedPointer<ZanDbusSubscriber>>& subscribers) {
            auto table = std::make_unique<Table>();
            for (size_t i = 0; i < subscribers.size(); ++i)
                table->insert(address(urls[i]), subscribers[i]);
            return table;
        },
        [](Table& table) {
            for (auto it = table.begin(); it != table.end();) {
                if (it.value().isNull())
                    it = table.erase(it);
                else
                    ++it;
            }
        });
}

// A listing drops every expired subscriber it meets.
void BM_DropExpiredSubscribers(benchmark::State& state)
{
    timeDrop(
        state,
        [](const std::vector<QUrl>& urls, const std::vector<QSharedPointer<ZanDbusSubscriber>>& subscribers) {
            auto bus = std::make_unique<ZanDefaultDbus>();
            for (size_t i = 0; i < subscribers.size(); ++i)
                ZanDbus::bind(bus.get(), urls[i], subscribers[i]);
            return bus;
        },
        [](ZanDefaultDbus& bus) { benchmark::DoNotOptimize(ZanDbus::findAll(&bus, QRegularExpression())); });
}

void urlsAndThreads(benchmark::internal::Benchmark* b)
{
    b->ArgName("urls")->Arg(1)->Arg(2)->Arg(16)->Arg(MaxUrls)->Threads(1)->Threads(MaxThreads)->UseRealTime();
}

void subscriberCounts(benchmark::internal::Benchmark* b)
{
    b->ArgName("subscribers")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_EmulatedSharedSubscriberInvoke)->Apply(urlsAndThreads);
BENCHMARK(BM_SharedSubscriberInvokeThroughDelegate)->Apply(urlsAndThreads);
BENCHMARK(BM_EmulatedOwnSubscriberInvoke)->Apply(urlsAndThreads);
BENCHMARK(BM_LockedEmulatedOwnSubscriberInvoke)->Apply(urlsAndThreads);
BENCHMARK(BM_OwnSubscriberInvokeThroughDelegate)->Apply(urlsAndThreads);
BENCHMARK(BM_DirectVirtualInvoked)->Threads(1)->Threads(MaxThreads)->UseRealTime();
BENCHMARK(BM_InvokeMethodByName)->Threads(1)->Threads(MaxThreads)->UseRealTime();
BENCHMARK(BM_QHashFill)->Apply(subscriberCounts);
BENCHMARK(BM_BindSubscribers)->Apply(subscriberCounts);
BENCHMARK(BM_QHashDropExpired)->Apply(subscriberCounts);
BENCHMARK(BM_DropExpiredSubscribers)->Apply(subscriberCounts);

BENCHMARK_MAIN();

#include "bench_dbus.moc"
