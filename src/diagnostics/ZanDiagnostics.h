// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

class ZanDelegate;

/**
 * Diagnostics of a process's services on the bus: one subscriber at "//zanbase" that
 * answers, each by filling the reply object:
 * @verbatim
 *   "/services"    "services": every bound interface in binding order, with the class of its
 *                  current target (null when it has none) and that object's ZanStatus::status()
 *                  ("no status" when it does not implement ZanStatus, null without a target);
 *   "/plugins"     "plugins": per library family its versions in load order, which is current,
 *                  the file, whether the root object is alive and why an older version is
 *                  still loaded; "refused": the files the loader's trust checks refused,
 *                  each {"file", "reason"};
 *   "/pools"       "thread-pools" and "job-pools": maximum, active and queued counts, expiry;
 *   "/scheduler"   "activities": the scheduled activities, their schedules, whether each
 *                  waits or runs, and the next run where the schedule can tell;
 *   "/bus"         "addresses": the bound addresses with the requests served and failed;
 *   "/loggers"     "levels" (the level-wide switches) and "loggers" (each name's mask);
 *   "/loggers/set" {"name", "mask"} or {"name", "level": bits, "on"} changes a logger name's
 *                  mask, {"level": "debug" | "info" | "warning" | "critical", "on"} a level-wide
 *                  switch; the reply says what it was, and the change is logged;
 *   "/injections"  "injections": the last objects injected, newest first, with the service
 *                  properties written and those left null and why;
 *   "/metrics"     "text": the metrics in the text exposition format monitoring systems scrape
 *                  (docs/operations.md, "Metrics"), and its "content-type";
 *   "/health"      "ok" (the process lives), "uptime-ms", "node" and "ready", with "reasons"
 *                  (a list of texts) when it is false: a load under way, a configured
 *                  cluster whose bridge is not running or not connected, a configured
 *                  hot-deploy folder that is not there to watch.
 * @endverbatim
 * "/health" names the node as the cluster bridge does when one shows its status, else as
 * create() was told. Every page but "/health" is read from the services' ZanStatus, asked through their
 * delegates (the emitter's ZanStatus::delegates()), so a service of another class that took over an interface
 * shows its own state: "/injections" from the emitter, "/plugins" from the ZanLoader, "/pools" from the
 * ZanThreadPoolSet and ZanJobPoolSet, "/scheduler" from the ZanScheduler, "/bus" from the ZanDbus, "/loggers"
 * from the ZanLogger, and "/loggers/set" is the ZanLogger's ZanStatus::changeStatus(). A member a status does
 * not hold is answered as an empty list; "/bus", "/loggers" and "/loggers/set" answer false when their
 * service shows no status. A status that throws (a plug-in's) is answered as its "error".
 *
 * A list longer than MaxEntries is cut to its first MaxEntries entries and named, with its
 * full length, in a "cut" object beside it, at any depth. Reading changes no state (but for
 * the default scheduler's thread pool, made on the first look if nothing was scheduled yet);
 * only "/loggers/set" does. A request the subscriber cannot answer (unknown path, bad
 * "/loggers/set" request) returns false, with an "error" in the reply when there is one.
 *
 * Ownership: made by its owner (a host) with create(), after the services are wired; the
 * owner holds the shared pointer, the bus only a weak one. The emitter is held weakly: once
 * it is gone, or when it shows no ZanStatus, every answer but "/health" is false, and
 * "/health" is not ready. The bus and configuration delegates it is injected with (the
 * configuration tells which cluster and hot-deploy folder readiness waits for) must outlive
 * it, as a host's do when it releases the diagnostics before its services.
 *
 * Thread-safety: invoked() may run on any thread, several at once. It keeps no state of its
 * own besides what create() set, and holds no lock while it calls a service: each service
 * hands over a copy of its state under its own lock, and the answer is built from the copies.
 *
 * @code
 * QSharedPointer<ZanDiagnostics> diagnostics = ZanDiagnostics::create(emitter, QStringLiteral("node-1"));
 * QJsonObject reply;
 * ZanDbus::invoke(zanDbus, QUrl(QStringLiteral("//zanbase/health")), nullptr, &reply);
 * @endcode
 */
class ZANBASE_EXPORT ZanDiagnostics : public QObject, public ZanDbusSubscriber
{
    Q_OBJECT
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)
    Q_PROPERTY(ZanConfig* zanConfig MEMBER config)

public:
    /** The longest list an answer holds; longer ones are cut (see above). */
    static constexpr int MaxEntries = 1000;

    /**
     * Injects a new diagnostics through `emitter` (an object implementing ZanEmitter, such as
     * a ZanDefaultEmitter) and subscribes it at "//zanbase" on the bus bound there. `node`
     * names the process in "/health". Null when `emitter` is no ZanEmitter.
     */
    static QSharedPointer<ZanDiagnostics> create(const QSharedPointer<QObject>& emitter, const QString& node);
    ~ZanDiagnostics() override;

    /** Answers the paths listed above. */
    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

    /**
     * Puts `list` into `object` under `key`, cut to MaxEntries entries; a cut list is named
     * with its full length in `object`'s "cut" member.
     */
    static void putList(QJsonObject* object, const QString& key, const QJsonArray& list);

private:
    ZanDiagnostics(const QSharedPointer<QObject>& emitter, const QString& node);
    void health(const QList<QSharedPointer<ZanDelegate>>& bound, bool reachable, QJsonObject* reply) const;

    const QWeakPointer<QObject> emitter;
    const QString node;
    QElapsedTimer clock;
    ZanDbus* dbus = nullptr;
    ZanConfig* config = nullptr;
};
