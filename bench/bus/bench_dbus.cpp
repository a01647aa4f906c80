// A directed bus request through the bus delegate, side by side with what it is measured
// against: a direct virtual call of the subscriber, a by-name QMetaObject::invokeMethod with
// Qt::DirectConnection, and the least a directed request must do (address from the parsed
// URL, one hash lookup under a mutex, weak to strong pointer, virtual call).
#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDefaultDbus.h>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QStringBuilder>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

class Subscriber : public QObject, public ZanDbusSubscriber
{
    Q_OBJECT

public:
    Q_INVOKABLE bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        return !url.isEmpty() && request != reply;
    }
};

const QUrl& benchUrl()
{
    static const QUrl url(QStringLiteral("//benchhost/bench/path"));
    return url;
}

QSharedPointer<Subscriber>& subscriber()
{
    static QSharedPointer<Subscriber> shared = QSharedPointer<Subscriber>::create();
    return shared;
}

// The bus behind its delegate, as every user holds it; some other subscribers make the table
// realistic. Logging is off: no logger is wired.
ZanDbus* busDelegate()
{
    static ZanDbusDelegate* delegate = [] {
        auto bus = new ZanDefaultDbus;
        auto d = new ZanDbusDelegate(bus);
        ZanDbus::bind(d, benchUrl(), subscriber());
        static QList<QSharedPointer<Subscriber>> others;
        for (int i = 0; i < 32; ++i) {
            others.append(QSharedPointer<Subscriber>::create());
            ZanDbus::bind(d, QUrl(QStringLiteral("//other%1/path").arg(i)), others.last());
        }
        return d;
    }();
    return delegate;
}

// The floor of a directed request.
struct Emulation
{
    QMutex mutex;
    QHash<QString, QWeakPointer<ZanDbusSubscriber>> table;

    Emulation()
    {
        const QUrl& url = benchUrl();
        table.insert(QLatin1String("//") % url.host(QUrl::FullyDecoded) % url.path(QUrl::FullyDecoded),
                     subscriber());
        // As many entries as the bus has.
        for (int i = 0; i < 32; ++i)
            table.insert(QStringLiteral("//other%1/path").arg(i), QWeakPointer<ZanDbusSubscriber>());
    }

    bool invoke(const QUrl& url, QJsonObject* request, QJsonObject* reply)
    {
        const QString address =
            QLatin1String("//") % url.host(QUrl::FullyDecoded) % url.path(QUrl::FullyDecoded);
        QSharedPointer<ZanDbusSubscriber> strong;
        {
            QMutexLocker locker(&mutex);
            auto it = table.constFind(address);
            if (it == table.constEnd())
                return false;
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
    const QUrl url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanDbus::invoke(bus, url, &request, &reply));
}

void BM_DirectedInvokeOnBus(benchmark::State& state)
{
    ZanDbus* bus = static_cast<ZanDbusDelegate*>(busDelegate())->target<ZanDbus>().data();
    const QUrl url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZanDbus::invoke(bus, url, &request, &reply));
}

void BM_EmulatedDirectedInvoke(benchmark::State& state)
{
    Emulation& e = emulation();
    const QUrl url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state)
        benchmark::DoNotOptimize(e.invoke(url, &request, &reply));
}

void BM_DirectVirtualInvoked(benchmark::State& state)
{
    ZanDbusSubscriber* target = subscriber().data();
    const QUrl url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(target->invoked(url, &request, &reply));
    }
}

void BM_InvokeMethodByName(benchmark::State& state)
{
    QObject* target = subscriber().data();
    const QUrl url = benchUrl();
    QJsonObject request, reply;
    for (auto _ : state) {
        bool result = false;
        QMetaObject::invokeMethod(target, "invoked", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                  Q_ARG(QUrl, url), Q_ARG(QJsonObject*, &request),
                                  Q_ARG(QJsonObject*, &reply));
        benchmark::DoNotOptimize(result);
    }
}

const int allThreads = int(std::max(1u, std::thread::hardware_concurrency()));

} // namespace

BENCHMARK(BM_DirectedInvokeThroughDelegate)->Threads(1)->Threads(allThreads)->UseRealTime();
BENCHMARK(BM_DirectedInvokeOnBus)->Threads(1)->Threads(allThreads)->UseRealTime();
BENCHMARK(BM_EmulatedDirectedInvoke)->Threads(1)->Threads(allThreads)->UseRealTime();
BENCHMARK(BM_DirectVirtualInvoked)->Threads(1)->Threads(allThreads)->UseRealTime();
BENCHMARK(BM_InvokeMethodByName)->Threads(1)->Threads(allThreads)->UseRealTime();

BENCHMARK_MAIN();

#include "bench_dbus.moc"
