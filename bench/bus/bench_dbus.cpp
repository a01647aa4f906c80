// SPDX-License-Identifier: MIT
// A directed bus request through the bus delegate, side by side with what it is measured
// against: a direct virtual call of the subscriber, a by-name QMetaObject::invokeMethod with
// Qt::DirectConnection, and the least a directed request must do (address from the parsed
// URL, one hash lookup under a mutex, weak to strong pointer, virtual call). On 1, 2, 4, 8 and
// 15 threads, all calling one shared subscriber, or each calling a subscriber of its own.
#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDefaultDbus.h>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QStringBuilder>

#include <benchmark/benchmark.h>

namespace {

// Times bus requests to do-nothing subscribers and the same request through a hand-written lookup
// table. Subscribers, URLs, the bus and the table are function-local statics, built once by the
// first thread to ask and then shared by all threads. Bus and table hold the same 48 addresses, so
// their rows compare like with like. Each benchmark fetches what it needs before its timed loop,
// which keeps construction out of the figures.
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
};

const QUrl& benchUrl()
{
    static const QUrl url(QStringLiteral("//benchhost/bench/path"));
    return url;
}

// This static keeps the subscriber alive for the whole run; Emulation's table holds it only
// weakly.
QSharedPointer<Subscriber>& subscriber()
{
    static QSharedPointer<Subscriber> shared = QSharedPointer<Subscriber>::create();
    return shared;
}

const int MaxThreads = 15;

// The address of benchmark thread `index`'s own subscriber.
const QUrl& threadUrl(int index)
{
    static const QList<QUrl> urls = [] {
        QList<QUrl> list;
        for (int i = 0; i < MaxThreads; ++i)
            list.append(QUrl(QStringLiteral("//thread%1/bench/path").arg(i)));
        return list;
    }();
    // Threads number from 0, so 15 threads use 0 to 14 and the modulo leaves them unchanged; an
    // index of 15 would share //thread0 again.
    return urls.at(index % MaxThreads);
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

// The bus behind its delegate, as every user holds it; some other subscribers make the table
// realistic. Logging is off: no logger is wired.
ZanDbus* busDelegate()
{
    static ZanDbusDelegate* delegate = [] {
        auto bus = new ZanDefaultDbus;
        auto d = new ZanDbusDelegate(bus);
        ZanDbus::bind(d, benchUrl(), subscriber());
        // Static, so these 32 subscribers outlive the lambda that binds them.
        static QList<QSharedPointer<Subscriber>> others;
        for (int i = 0; i < 32; ++i) {
            others.append(QSharedPointer<Subscriber>::create());
            ZanDbus::bind(d, QUrl(QStringLiteral("//other%1/path").arg(i)), others.last());
        }
        for (int i = 0; i < MaxThreads; ++i)
            ZanDbus::bind(d, threadUrl(i), threadSubscribers().at(i));
        return d;
    }();
    return delegate;
}

// The floor of a directed request.
struct Emulation
{
    QMutex mutex;
    // Owns no subscriber: each call must first win a strong pointer.
    QHash<QString, QWeakPointer<ZanDbusSubscriber>> table;

    static QString address(const QUrl& url)
    {
        // Inserts and lookups both build their key here, so they agree: host benchhost and path
        // /bench/path give //benchhost/bench/path. A query or port would be dropped.
        return QLatin1String("//") % url.host(QUrl::FullyDecoded) % url.path(QUrl::FullyDecoded);
    }

    // Fills 1 + 15 + 32 = 48 entries; the last 32 are null weak pointers that only give the table
    // its size.
    Emulation()
    {
        table.insert(address(benchUrl()), subscriber());
        for (int i = 0; i < MaxThreads; ++i)
            table.insert(address(threadUrl(i)), threadSubscribers().at(i));
        // As many entries as the bus has.
        for (int i = 0; i < 32; ++i)
            table.insert(QStringLiteral("//other%1/path").arg(i), QWeakPointer<ZanDbusSubscriber>());
    }

    bool invoke(const QUrl& url, QJsonObject* request, QJsonObject* reply)
    {
        const QString key = address(url);
        // Declared outside the locked block so that the subscriber stays alive through the call,
        // which runs after the mutex is released. Threads therefore queue for the lookup only.
        QSharedPointer<ZanDbusSubscriber> strong;
        {
            QMutexLocker locker(&mutex);
            auto it = table.constFind(key);
            if (it == table.constEnd())
                return false;
            // Taken under the lock, while the iterator is still valid; null if the subscriber is
            // gone, which makes invoke return false.
            strong = it.value().toStrongRef();
        }
        return strong && strong->invoked(url, request, reply);
    }
};

Emulation& emulation()
{
    static Emulation e;
    return e;
}

void BM_DirectedInvokeThroughDelegate(benchmark::State& state)
{
    ZanDbus* bus = busDelegate();
    const QUrl& url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanDbus::invoke(bus, url, &request, &reply));
}

void BM_OwnSubscriberInvokeThroughDelegate(benchmark::State& state)
{
    ZanDbus* bus = busDelegate();
    const QUrl url = threadUrl(state.thread_index());
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanDbus::invoke(bus, url, &request, &reply));
}

// The mutex is still shared by all threads here; only the subscriber and its reference count are
// not.
void BM_EmulatedOwnSubscriberInvoke(benchmark::State& state)
{
    Emulation& e = emulation();
    const QUrl url = threadUrl(state.thread_index());
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(e.invoke(url, &request, &reply));
}

void BM_DirectedInvokeOnBus(benchmark::State& state)
{
    ZanDbus* bus = static_cast<ZanDbusDelegate*>(busDelegate())->target<ZanDbus>().data();
    const QUrl& url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanDbus::invoke(bus, url, &request, &reply));
}

void BM_EmulatedDirectedInvoke(benchmark::State& state)
{
    Emulation& e = emulation();
    const QUrl& url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(e.invoke(url, &request, &reply));
}

void BM_DirectVirtualInvoked(benchmark::State& state)
{
    ZanDbusSubscriber* target = subscriber().data();
    const QUrl& url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state) {
        // Makes the compiler assume the pointer may have changed, so it cannot resolve the virtual
        // call once ahead of the loop.
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(target->invoked(url, &request, &reply));
    }
}

void BM_InvokeMethodByName(benchmark::State& state)
{
    QObject* target = subscriber().data();
    const QUrl& url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state) {
        // Reset each time, so a call that finds no matching method reads as false.
        bool result = false;
        QMetaObject::invokeMethod(target, "invoked", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                  Q_ARG(QUrl, url), Q_ARG(QJsonObject*, &request),
                                  Q_ARG(QJsonObject*, &reply));
        benchmark::DoNotOptimize(result);
    }
}

void threads(benchmark::internal::Benchmark* b)
{
    // The range gives 1, 2, 4 and 8. Real time is used because CPU time would leave out the time
    // threads sleep waiting for a lock.
    b->ThreadRange(1, 8)->Threads(MaxThreads)->UseRealTime();
}

} // namespace

BENCHMARK(BM_EmulatedDirectedInvoke)->Apply(threads);
BENCHMARK(BM_DirectedInvokeThroughDelegate)->Apply(threads);
BENCHMARK(BM_EmulatedOwnSubscriberInvoke)->Apply(threads);
BENCHMARK(BM_OwnSubscriberInvokeThroughDelegate)->Apply(threads);
BENCHMARK(BM_DirectedInvokeOnBus)->Threads(1)->Threads(MaxThreads)->UseRealTime();
BENCHMARK(BM_DirectVirtualInvoked)->Threads(1)->Threads(MaxThreads)->UseRealTime();
BENCHMARK(BM_InvokeMethodByName)->Threads(1)->Threads(MaxThreads)->UseRealTime();

BENCHMARK_MAIN();

#include "bench_dbus.moc"
