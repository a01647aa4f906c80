// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultScheduler.h>

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanSchedulerDelegate.h>
#include <zanbase/ZanThreadPool.h>

#include "zanschedulerthread_p.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>

#include <algorithm>
#include <climits>
#include <cmath>

const char* const ZanDefaultScheduler::TypeName = "ZanDefaultScheduler*";

namespace {

QString schedulerPoolName()
{
    return QStringLiteral("Pool-ZanSchedulerThread");
}

// How many schedulers wired to each thread pool set are not released yet. The last one to go
// stops the threads of the set's scheduler pool; one replaced by a newer scheduler (which
// counts before the older one is released) leaves them running.
struct LiveSchedulers
{
    QMutex mutex;
    QHash<const ZanThreadPoolSet*, int> counts;
};

// Never destroyed: schedulers may be released by other objects' destructors at process exit.
LiveSchedulers& liveSchedulers()
{
    static LiveSchedulers* const table = new LiveSchedulers;
    return *table;
}

void countIn(const ZanThreadPoolSet* poolSet)
{
    LiveSchedulers& live = liveSchedulers();
    QMutexLocker locker(&live.mutex);
    ++live.counts[poolSet];
}

// True when the scheduler counted out was the last live one of its pool set.
bool countOut(const ZanThreadPoolSet* poolSet)
{
    LiveSchedulers& live = liveSchedulers();
    QMutexLocker locker(&live.mutex);
    const auto it = live.counts.find(poolSet);
    if (it == live.counts.end() || --it.value() > 0)
        return false;
    live.counts.erase(it);
    return true;
}

// Lists a pool's scheduler threads: the activities they still hold, and whether the calling
// thread is one of the pool's. Called with the pool locked, so it only copies pointers.
struct PoolListing
{
    QThread* current = QThread::currentThread();
    bool onPooledThread = false;
    QList<QSharedPointer<ZanScheduledActivity>> activities;
};

void listThread(QThread* thread, void* data)
{
    auto* listing = static_cast<PoolListing*>(data);
    if (thread == listing->current)
        listing->onPooledThread = true;
    if (auto* schedulerThread = qobject_cast<ZanSchedulerThread*>(thread)) {
        if (QSharedPointer<ZanScheduledActivity> activity = schedulerThread->activity())
            listing->activities.append(activity);
    }
}

// A give-up is never silent: without a logger that shows warnings it goes to Qt's own.
void report(ZanLogger* logger, const QString& text)
{
    if (logger && ZanLogger::warning(logger))
        ZanLogger::warning(logger, QStringLiteral("zanscheduler: ") + text);
    else
        qWarning("zanscheduler: %s", qPrintable(text));
}

// Cancels every activity of the scheduler pool and waits up to `grace` ms for their threads,
// naming each one given up (through `logger` when there is one).
void stopActivities(ZanThreadPool* pool, unsigned long grace, ZanLogger* logger)
{
    if (!pool)
        return;
    PoolListing listing;
    pool->listAll(&listThread, &listing);
    // Cancelled outside the pool's lock: a cancel is the activity's own code.
    for (const auto& activity : qAsConst(listing.activities))
        activity->cancel();
    listing.activities.clear();
    // Released from one of its own activities: that thread cannot end before this returns,
    // so the others are cancelled and nothing is waited for.
    if (listing.onPooledThread)
        return;
    QStringList abandoned;
    if (pool->waitAllOrAbandon(grace, &abandoned))
        return;
    const QString prefix = QStringLiteral("ZanSchedulerThread-");
    for (QString name : qAsConst(abandoned)) {
        if (name.startsWith(prefix))
            name.remove(0, prefix.size());
        report(logger, QStringLiteral("stop gave up after %1 ms on the activity %2, still running")
                           .arg(grace)
                           .arg(name));
    }
}

// What a scheduler retired over the bus leaves in its delegate: a reference to nothing (so
// schedule() answers false and the introspection sees no service) that still counts among
// the live schedulers of the pool set. A retired scheduler's activities go on running; when
// the host stops, or a newer scheduler replaces this reference and is later released itself,
// the last to go stops them, before the bus and pools they use are released.
// It keeps the pool itself, and names what it gives up on through Qt's message log, not the
// logger: a "/shutdown" that comes while the host stops binds it after the emitter has let go
// of its services, and it then outlives the pool set and the logger.
class RetiredScheduler : public ZanReference
{
public:
    RetiredScheduler(const ZanThreadPoolSet* poolSet, QSharedPointer<ZanThreadPool> pool, unsigned long grace)
        : ZanReference(QSharedPointer<QObject>())
        , poolSet(poolSet)
        , pool(std::move(pool))
        , grace(grace)
    {
        countIn(poolSet);
    }
    ~RetiredScheduler() override
    {
        if (countOut(poolSet))
            stopActivities(pool.data(), grace, nullptr);
    }
    Q_DISABLE_COPY(RetiredScheduler)

private:
    const ZanThreadPoolSet* const poolSet; // a key only, never read through
    const QSharedPointer<ZanThreadPool> pool;
    const unsigned long grace;
};

// What one scheduler thread was doing, copied while its pool is locked.
struct ActivitySnapshot
{
    QString thread;
    QSharedPointer<ZanScheduledActivity> activity;
    ZanSchedulerThread::State state;
    qint64 since;
};

void snapshotThread(QThread* thread, void* data)
{
    auto* list = static_cast<QList<ActivitySnapshot>*>(data);
    if (auto* scheduled = qobject_cast<ZanSchedulerThread*>(thread))
        list->append(
            {scheduled->objectName(), scheduled->activity(), scheduled->state(), scheduled->since()});
}

QJsonValue moment(qint64 msecsSinceEpoch)
{
    if (msecsSinceEpoch <= 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toString(Qt::ISODateWithMs);
}

// When a waiting activity runs next, where its schedule can tell; null otherwise.
QJsonValue nextRun(const ActivitySnapshot& snapshot, const ZanSchedule* schedule)
{
    if (snapshot.state != ZanSchedulerThread::Waiting || snapshot.since <= 0)
        return QJsonValue::Null;
    if (const auto* daily = dynamic_cast<const ZanDailySchedule*>(schedule)) {
        const QDateTime at = daily->nextMoment(QDateTime::fromMSecsSinceEpoch(snapshot.since));
        if (at.isValid())
            return at.toString(Qt::ISODateWithMs);
    } else if (const auto* periodic = dynamic_cast<const ZanPeriodicSchedule*>(schedule)) {
        if (periodic->periodMs() > 0)
            return moment(snapshot.since + periodic->periodMs());
    }
    return QJsonValue::Null;
}

QJsonObject activityEntry(const ActivitySnapshot& snapshot)
{
    static const char* const states[] = {"starting", "waiting", "running"};
    const QSharedPointer<ZanSchedule> schedule =
        snapshot.activity ? snapshot.activity->scheduleShared() : QSharedPointer<ZanSchedule>();
    return QJsonObject{
        {QStringLiteral("name"), snapshot.activity ? snapshot.activity->name() : QString()},
        {QStringLiteral("schedule"), schedule ? QJsonValue(schedule->name()) : QJsonValue::Null},
        {QStringLiteral("thread"), snapshot.thread},
        {QStringLiteral("state"), QString::fromLatin1(states[snapshot.state])},
        {QStringLiteral("since"), moment(snapshot.since)},
        {QStringLiteral("next-run"), nextRun(snapshot, schedule.data())}};
}

} // namespace

ZanDefaultScheduler::ZanDefaultScheduler() = default;

ZanDefaultScheduler::~ZanDefaultScheduler()
{
    release();
}

void ZanDefaultScheduler::release()
{
    if (released || !poolSet)
        return;
    released = true;
    if (countOut(poolSet))
        stopActivities(ZanThreadPoolSet::find(poolSet, schedulerPoolName()).data(), stopGrace, logger);
}

bool ZanDefaultScheduler::schedule0(QSharedPointer<ZanScheduledActivity> activity)
{
    // A null activity would start a thread that ends at once: refused, nothing is started.
    if (!activity || !poolSet)
        return false;
    const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName());
    if (!pool)
        return false;
    auto thread = new ZanSchedulerThread(std::move(activity), nullptr);
    if (!pool->poolAndStart(thread, QThread::NormalPriority)) {
        delete thread;
        return false;
    }
    // The pool deletes a finished thread only later, through this thread's event loop, so
    // the object is still there to be asked.
    return thread->isRunning();
}

bool ZanDefaultScheduler::invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    Q_UNUSED(request)
    const QString path = url.path(QUrl::FullyDecoded);
    if (path == QLatin1String("/printd")) {
        if (!reply)
            return false;
        QJsonObject status;
        status.insert(QStringLiteral("ZanDefaultScheduler"),
                      QString::number(reinterpret_cast<quintptr>(static_cast<QObject*>(this)), 16));
        if (const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName()))
            status.insert(schedulerPoolName(), pool->printd());
        reply->insert(QStringLiteral("ZanScheduler"), status);
        return true;
    }
    if (path == QLatin1String("/shutdown")) {
        // Retiring may release the last owner of this scheduler other than the caller's:
        // nothing of it is touched after the bind.
        const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName());
        const QSharedPointer<ZanDelegate> nothing(new ZanSchedulerDelegate(QSharedPointer<QObject>()));
        // Activities are not cancelled: they are left to whoever stops the host.
        if (pool)
            nothing->replace(QSharedPointer<ZanReference>(new RetiredScheduler(poolSet, pool, stopGrace)));
        ZanEmitter::bind(emitter, nothing);
        return pool ? pool->waitAll(100) : false;
    }
    return false;
}

QJsonObject ZanDefaultScheduler::status()
{
    QList<ActivitySnapshot> snapshots;
    if (const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName()))
        pool->listAll(&snapshotThread, &snapshots);
    // The activities' own code (names, schedules) runs outside the pool's lock.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const ActivitySnapshot& a, const ActivitySnapshot& b) { return a.since < b.since; });
    QJsonArray list;
    for (const ActivitySnapshot& snapshot : qAsConst(snapshots))
        list.append(activityEntry(snapshot));
    return QJsonObject{{QStringLiteral("activities"), list}};
}

ZanConfig* ZanDefaultScheduler::getSetZanConfig(ZanConfig* value)
{
    if (!value || config)
        return config;
    config = value;
    const QJsonValue section = ZanConfig::toJson(config).value(QStringLiteral("scheduler"));
    const QJsonValue key = section.toObject().value(QStringLiteral("stop-grace"));
    // A whole number of milliseconds, 0 or more; anything else keeps the default.
    const double grace = key.toDouble(-1);
    if (key.isDouble() && grace >= 0 && grace <= INT_MAX && grace == std::floor(grace))
        stopGrace = static_cast<unsigned long>(grace);
    return config;
}

ZanLogger* ZanDefaultScheduler::getSetZanLogger(ZanLogger* logger)
{
    if (!logger)
        return nullptr;
    namedLogger = ZanNamedLogger(logger, QStringLiteral("zanscheduler"));
    this->logger = logger;
    return logger;
}

ZanThreadPoolSet* ZanDefaultScheduler::getSetZanPoolSet(ZanThreadPoolSet* value)
{
    if (value && !poolSet) {
        poolSet = value;
        countIn(poolSet);
    }
    return poolSet;
}

ZanDbus* ZanDefaultScheduler::getSetZanDbus(ZanDbus* value)
{
    if (value && !dbus)
        dbus = value;
    return dbus;
}

ZanEmitter* ZanDefaultScheduler::getSetZanEmitter(ZanEmitter* value)
{
    if (!value || emitter)
        return value;
    emitter = value;
    QSharedPointer<QObject> self(this);
    QWeakPointer<ZanDbusSubscriber> subscriber;
    {
        // The cast shares the owner's count; only the weak pointer is kept.
        QSharedPointer<ZanDbusSubscriber> cast = qSharedPointerDynamicCast<ZanDbusSubscriber>(self);
        subscriber = cast;
    }
    ZanDbus::bind(dbus, QUrl(QStringLiteral("//ZanScheduler")), std::move(subscriber));
    // The delegate's pointer counts apart from the owner, which it holds: when the delegate
    // lets go, the scheduler stops its activities (release()) before the owner goes, even
    // if the bus still holds the owner for a call in progress.
    const QSharedPointer<QObject> service(this, [owner = std::move(self)](QObject* object) {
        static_cast<ZanDefaultScheduler*>(object)->release();
    });
    ZanEmitter::bind(emitter, QSharedPointer<ZanDelegate>(new ZanSchedulerDelegate(service)));
    // From here on the delegate bound for ZanScheduler owns the scheduler.
    return value;
}
