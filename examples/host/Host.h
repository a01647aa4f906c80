// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanJobPool.h>
#include <zanbase/ZanDiagnostics.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>

#include <atomic>
#include <functional>

class QSocketNotifier;
class QThread;
class ZanDefaultLoader;

/// Writes all of `data` to the file descriptor, retrying on interruption.
bool writeAll(int fd, const QByteArray& data);
/// Whether a configuration value is a whole number of at least `least` that fits an int.
bool wholeNumber(const QJsonValue& value, double least);
/// Reads the JSON object of a --config file into `configuration`; false, with the reason on
/// standard error, when the file cannot be read or holds no JSON object.
bool readConfiguration(const QString& fileName, QJsonObject* configuration);

/*
 * The example host: wires every default service through one emitter, schedules the bus
 * activities of its configuration, serves bus requests read from standard input (one JSON
 * line out per request), and shuts down in order on request or on SIGINT/SIGTERM. The
 * diagnostics of its services answer at //zanbase on the bus; its "/health" names the
 * node of the "zanhost" section's "node" entry, or the machine's host name.
 *
 * It receives the services it uses by injection, like any other object. The loader is made
 * on a thread of its own, the loader's thread, whose event loop runs hot deploy and the
 * library sets' unloads: a plug-in whose root constructor takes long holds up neither the
 * main thread (standard input, the control socket, signals) nor the requests. The services
 * are released on that thread too, where the plug-in roots live. Each request line is
 * answered on a worker thread (serveLine), so a request that waits (for the network, say)
 * stalls neither the event loop nor the other lines; the answers are written in the order of
 * the lines all the same. At most maxLinesUnderWay lines are read and not yet answered: at
 * that bound standard input is not read until answers go out, so a request that never
 * returns holds the lines behind it in the pipe, not in the host's memory.
 *
 * The stop waits for the lines under way and then for the loader's thread, together for at
 * most the "zanhost" section's "stop-grace" (milliseconds, default 5000), and gives up on
 * what is still running then, naming it. A load given up on keeps running plug-in code on
 * the services, so they are not released: loaderGivenUp() tells the caller to end the
 * process without clean-up.
 *
 * Ownership: owns the emitter (and through it every service), the loader's thread and the
 * line workers. Thread-safety: lives on the thread that made it, which runs an event loop;
 * serveLine may be called from any thread.
 */
class Host : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanLogger* zanLogger MEMBER logger)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)
    Q_PROPERTY(ZanScheduler* zanScheduler MEMBER scheduler)
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet MEMBER poolSet)
    Q_PROPERTY(ZanLoader* zanLoader MEMBER loader)

public:
    explicit Host(const QJsonObject& configuration);
    ~Host() override;

    /// Creates the services in dependency order; false when one could not be created.
    bool wire();
    /// Schedules the activities of the "zanhost" section; bad entries are reported and skipped.
    void scheduleActivities();
    /// The configuration in force: the one given, or the last one reschedule() took.
    const QJsonObject& currentConfiguration() const { return configuration; }
    /// Takes `next` as the configuration in force (its stop grace, say), cancels the
    /// activities of the schedule entries `removed` and schedules the entries `added` (each
    /// a member of next's schedule list). Main thread only.
    void reschedule(const QJsonObject& next, const QJsonArray& removed, const QJsonArray& added);
    /// Warns of each name of `next`'s load list that is not loaded, once the loader's thread
    /// is free. Main thread only.
    void warnNotLoaded(const QJsonObject& next);
    /// Gives the loader a new "keep-versions" (-1: keep every version). Main thread only.
    void setKeepVersions(int count);
    /// Answers one request line "URL [JSON]" with one line of JSON; false for a malformed
    /// line or a request the bus did not answer with true.
    bool serveLine(const QByteArray& line, QByteArray* out);
    /// Reads request lines from standard input until it ends.
    void serveStandardInput();
    /// Whether standard input has ended and each of its lines has been handed to a worker.
    bool standardInputDone() const;
    /// Releases every service with the emitter's shutdown(), on the loader's thread, which
    /// stops the scheduled activities first. The request lines under way, then a load under
    /// way, are waited for first, together at most stopGrace() ms; lines still running then
    /// are given up (their answers are never written), and so is a load (the services then
    /// stay). Lines read but not yet under way are dropped. False when a request line, a load
    /// or an activity was still running afterwards (the scheduler gave up on an activity
    /// after its own grace period). Safe to call twice; returns the same again.
    bool shutdown();
    /// How long the stop waits for requests and a load under way, in milliseconds.
    int stopGrace() const;
    /// Whether the stop gave up on a load still running on the loader's thread: the process
    /// must then end without running its clean-up (static destructors among it), which that
    /// plug-in code could still reach.
    bool loaderGivenUp() const;

    /// At most this many lines of standard input are read and not yet answered.
    static constexpr int maxLinesUnderWay = 64;

    /// The request lines answered so far, from any source (any thread).
    quint64 requestsServed() const { return served.load(); }

private:
    bool create(const char* typeName);
    bool makeLoader();
    void readStandardInput();
    /// Hands the complete lines read to the workers while there is room under the bound;
    /// reads standard input again once every complete line is handed over.
    void takeLines();
    /// Under the bound: reserves the number of the next line. At the bound, false: the input
    /// waits, and the answer that makes room again calls takeLines().
    bool reserveLine(quint64* sequence);
    /// Answers `line` on a worker thread; its answer line goes out after those of every line
    /// numbered before it.
    void dispatchLine(quint64 sequence, const QByteArray& line);
    void waitForLines(QDeadlineTimer deadline);
    bool release(const QSharedPointer<ZanDefaultEmitter>& released, QDeadlineTimer deadline);
    bool releaseOnLoaderThread(const QSharedPointer<ZanDefaultEmitter>& released, QDeadlineTimer deadline);
    void giveUpOnLoader(const QSharedPointer<ZanDefaultEmitter>& released);
    /// Schedules entry `i` of the schedule list; a bad one is reported and skipped.
    void scheduleEntry(int i, const QJsonValue& value);
    /// Runs `call` on the loader's thread, after what was posted there before.
    void onLoader(std::function<void()> call);
    /// Writes the answer of line `sequence` once the answers of all earlier lines are out.
    void writeAnswer(quint64 sequence, const QByteArray& answer);

    // Replaced by a reload (reschedule()); read on the main thread only.
    QJsonObject configuration;
    QSharedPointer<ZanDefaultEmitter> emitter;
    ZanLogger* logger = nullptr;
    ZanDbus* dbus = nullptr;
    ZanScheduler* scheduler = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
    ZanLoader* loader = nullptr;
    // The loader's thread and an object living there to run calls on it. Deleted by the stop,
    // or left to run alone when the stop gave up on a load.
    QThread* loaderThread = nullptr;
    QObject* onLoaderThread = nullptr;
    // Read only while the services are known not to be released: to name a load given up on.
    QWeakPointer<ZanDefaultLoader> defaultLoader;
    bool gaveUpOnLoader = false;
    // Each activity with the schedule entry it was made of, so a reload can cancel it. Weak:
    // the scheduler's threads hold the activities while they run.
    struct Scheduled
    {
        QJsonValue entry;
        QWeakPointer<ZanScheduledActivity> activity;
    };
    QList<Scheduled> activities;
    bool stoppedCleanly = true;
    // Answers //zanbase/... on the bus; released before the services.
    QSharedPointer<ZanDiagnostics> diagnostics;
    QSocketNotifier* input = nullptr;
    QByteArray pending;
    bool inputEnded = false;
    bool skippingLongLine = false;
    static constexpr int maxLineLength = 1 << 20;
    // Request lines: numbered on the main thread, answered by the workers, written in order.
    static constexpr int lineWorkerCount = 8;
    // Deleted by the stop, or left to run alone when the stop gave up on its lines.
    ZanJobPool* lineWorkers = new ZanJobPool(lineWorkerCount, -1);
    // Guards the members below it.
    QMutex answerMutex;
    quint64 nextLine = 0;
    quint64 nextAnswer = 0;
    QMap<quint64, QByteArray> heldAnswers;
    // Standard input waits at the bound until an answer makes room.
    bool inputWaits = false;
    bool answersClosed = false;
    std::atomic<quint64> served{0};
};
