// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanJobPool.h>
#include <zanbase/ZanDiagnostics.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>

#include <atomic>

class QSocketNotifier;

/// Writes all of `data` to the file descriptor, retrying on interruption.
bool writeAll(int fd, const QByteArray& data);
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
 * It receives the services it uses by injection, like any other object. Everything runs on
 * the main thread, except the scheduled activities and the request lines: each line is
 * answered on a worker thread (serveLine), so a request that waits (for the network, say)
 * stalls neither the event loop (hot deploy, signals) nor the other lines; the answers are
 * written in the order of the lines all the same. The stop waits for the lines under way
 * for the "zanhost" section's "stop-grace" (milliseconds, default 5000), then gives them up.
 */
class Host : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanLogger* zanLogger MEMBER logger)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)
    Q_PROPERTY(ZanScheduler* zanScheduler MEMBER scheduler)
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet MEMBER poolSet)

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
    /// Answers one request line "URL [JSON]" with one line of JSON; false for a malformed
    /// line or a request the bus did not answer with true.
    bool serveLine(const QByteArray& line, QByteArray* out);
    /// Reads request lines from standard input until it ends.
    void serveStandardInput();
    /// Answers `line` on a worker thread; its answer line goes out after those of every line
    /// dispatched before it.
    void dispatchLine(const QByteArray& line);
    /// Releases every service with the emitter's shutdown(), which stops the scheduled
    /// activities first. The request lines under way are waited for first, at most
    /// stopGrace() ms; those still running then are given up (their answers are never
    /// written). False when a request line or an activity was still running afterwards (the
    /// scheduler gave up on it after its grace period). Safe to call twice; returns the same
    /// again.
    bool shutdown();
    /// How long the stop waits for requests under way, in milliseconds.
    int stopGrace() const;
    /// The request lines answered so far, from any source (any thread).
    quint64 requestsServed() const { return served.load(); }

private:
    void readStandardInput();
    /// Schedules entry `i` of the schedule list; a bad one is reported and skipped.
    void scheduleEntry(int i, const QJsonValue& value);
    /// Writes the answer of line `sequence` once the answers of all earlier lines are out.
    void writeAnswer(quint64 sequence, const QByteArray& answer);

    // Replaced by a reload (reschedule()); read on the main thread only.
    QJsonObject configuration;
    QSharedPointer<ZanDefaultEmitter> emitter;
    ZanLogger* logger = nullptr;
    ZanDbus* dbus = nullptr;
    ZanScheduler* scheduler = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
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
    bool skippingLongLine = false;
    static constexpr int maxLineLength = 1 << 20;
    // Request lines: numbered on the main thread, answered by the workers, written in order.
    static constexpr int lineWorkerCount = 8;
    // Deleted by the stop, or left to run alone when the stop gave up on its lines.
    ZanJobPool* lineWorkers = new ZanJobPool(lineWorkerCount, -1);
    quint64 nextLine = 0;
    QMutex answerMutex;
    quint64 nextAnswer = 0;
    QMap<quint64, QByteArray> heldAnswers;
    bool answersClosed = false;
    std::atomic<quint64> served{0};
};
