// SPDX-License-Identifier: MIT
// Cost of a named log line against the floor of Qt's own message logging.
//
// All three go to a message handler that discards the message:
//  - NamedLine: a ZanNamedLogger line through the logger delegate every user holds, to a
//    ZanDefaultLogger (time stamp, name, level, text), on 1, 2, 4, 8 and 15 threads;
//  - QDebugFloor: qDebug("%s", line) with a line of the same length, the least a line can cost;
//  - RejectedNamedLine: ZanNamedLogger::log for a level its mask does not admit.
// The time-zone variable TZ is unset first, as on most hosts: the C library then checks the
// zone file again whenever it is asked for the local time.

#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanLoggerDelegate.h>
#include <zanbase/ZanNamedLogger.h>

#include <QDateTime>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <time.h>

namespace {

const QString text = QStringLiteral("loaded: /opt/host/deployed/plugin.dll");

void discard(QtMsgType, const QMessageLogContext&, const QString& message)
{
    benchmark::DoNotOptimize(message.constData());
}

// One logger for all benchmarks and threads, held as users hold it: through its delegate.
struct Logging
{
    Logging()
        : config(QJsonObject{
              {QStringLiteral("logger"),
               QJsonObject{{QStringLiteral("debug"), 1},
                           {QStringLiteral("log"), QJsonObject{{QStringLiteral("zanbase"), 15}}}}}})
    {
        logger->setProperty("config", QVariant::fromValue<ZanConfig*>(&config));
        named = ZanNamedLogger(&delegate, QStringLiteral("zanbase"));
    }

    ZanDefaultConfig config;
    QSharedPointer<ZanDefaultLogger> logger = QSharedPointer<ZanDefaultLogger>::create();
    ZanLoggerDelegate delegate{logger};
    ZanNamedLogger named;
};

Logging& logging()
{
    static Logging l;
    return l;
}

void threads(benchmark::internal::Benchmark* b)
{
    b->ThreadRange(1, 8)->Threads(15)->UseRealTime();
}

void NamedLine(benchmark::State& state)
{
    const ZanNamedLogger named = logging().named;
    for (auto _ : state)
        named.log(1, text);
}
BENCHMARK(NamedLine)->Apply(threads);

void QDebugFloor(benchmark::State& state)
{
    const QByteArray line = "[05.03.2024 14:07:09.042] [zanbase] [1] " + text.toUtf8();
    for (auto _ : state)
        qDebug("%s", line.constData());
}
BENCHMARK(QDebugFloor)->Apply(threads);

void RejectedNamedLine(benchmark::State& state)
{
    const ZanNamedLogger named = logging().named;
    for (auto _ : state)
        named.log(16, text);
}
BENCHMARK(RejectedNamedLine);

// For reference: what asking Qt for the local time costs on every line.
void CurrentLocalTime(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(QDateTime::currentDateTime());
}
BENCHMARK(CurrentLocalTime);

} // namespace

int main(int argc, char** argv)
{
    qunsetenv("TZ");
    tzset();
    benchmark::AddCustomContext("TZ", "unset");
    // Installed once for every benchmark and thread: the handler is process-wide.
    qInstallMessageHandler(discard);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
