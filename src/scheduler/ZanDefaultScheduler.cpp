// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultScheduler.h>

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanPeriodicSchedule.h>
#include <zanbase/ZanSchedulerDelegate.h>
#include <zanbase/ZanThreadPool.h>

#include "zanschedulerthread_p.h"
#include "zansharedtimers_p.h"

#include <QDateTime>
#include <QDeadlineTimer>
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

// The pool of the shared timers' workers.
QString timersPoolName()
{
    return QStringLiteral("Pool-ZanSchedulerTimers");
}

// How many schedulers wired to each thread pool set are not released yet, and the set's shared
// timers once a scheduler has used them. The last one to go stops the threads of the set's
// scheduler pool and the shared timers' activities; one replaced by a newer scheduler (which
// counts before the older one is released) leaves them running. Shared timers being stopped
// stay listed (with a count of 0) until their stop is over: a "/shutdown" that an activity's
// cancel sends during the stop still finds what it waits for.
struct LiveSchedulers
{
    struct Live
    {
        int count = 0;
        QSharedPointer<ZanSharedTimers> timers;
    };
    QMutex mutex;
    QHash<const ZanThreadPoolSet*, Live> counts;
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
    LiveSchedulers::Live& entry = live.counts[poolSet];
    // Timers still being stopped are not this new scheduler's.
    if (entry.count++ == 0)
        entry.timers.reset();
}

// True when the scheduler counted out was the last live one of its pool set; `timers` then
// gets the set's shared timers, if it had any, to stop.
bool countOut(const ZanThreadPoolSet* poolSet, QSharedPointer<ZanSharedTimers>* timers)
{
    LiveSchedulers& live = liveSchedulers();
    QMutexLocker locker(&live.mutex);
    const auto it = live.counts.find(poolSet);
    if (it == live.counts.end() || --it.value().count > 0)
        return false;
    *timers = it.value().timers;
    if (!*timers)
        live.counts.erase(it);
    return true;
}

// Ends the listing of shared timers whose stop is over, unless a new scheduler counted in since.
void forget(const ZanThreadPoolSet* poolSet, const QSharedPointer<ZanSharedTimers>& timers)
{
    if (!timers)
        return;
    LiveSchedulers& live = liveSchedulers();
    QMutexLocker locker(&live.mutex);
    const auto it = live.counts.find(poolSet);
    if (it != live.counts.end() && it.value().count == 0 && it.value().timers == timers)
        live.counts.erase(it);
}

// The shared timers of a pool set with live schedulers: started with `workers` workers on first
// use when `workers` is positive, else only found. Null without live schedulers (a scheduler
// released already), or when their threads cannot start.
QSharedPointer<ZanSharedTimers> sharedTimers(ZanThreadPoolSet* poolSet, int workers)
{
    const QSharedPointer<ZanThreadPool> threads =
        workers > 0 ? ZanThreadPoolSet::find(poolSet, timersPoolName()) : nullptr;
    LiveSchedulers& live = liveSchedulers();
    QMutexLocker locker(&live.mutex);
    const auto it = live.counts.find(poolSet);
    if (it == live.counts.end())
        return nullptr;
    if (!it.value().timers && threads && it.value().count > 0)
        it.value().timers = ZanSharedTimers::start(threads, workers);
    return it.value().timers;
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

// More workers than this would be threads no machine runs at once.
constexpr int MaxWorkers = 1024;

bool wholeNumber(const QJsonValue& key, double least, double most, double* value)
{
    const double number = key.toDouble(least - 1);
    if (!key.isDouble() || number < least || number > most || number != std::floor(number))
        return false;
    *value = number;
    return true;
}

// A give-up is never silent: without a logger that shows warnings it goes to Qt's own.
void report(ZanLogger* logger, const QString& text)
{
    if (logger && ZanLogger::warning(logger))
        ZanLogger::warning(logger, QStringLiteral("zanscheduler: ") + text);
    else
        qWarning("zanscheduler: %s", qPrintable(text));
}

// Cancels every activity of the scheduler pool and of the shared timers; true when the calling
// thread is one of theirs.
bool cancelActivities(ZanThreadPool* pool, ZanSharedTimers* timers)
{
    PoolListing listing;
    pool->listAll(&listThread, &listing);
    if (timers)
        listing.activities.append(timers->activities());
    // Cancelled outside the pool's lock: a cancel is the activity's own code.
    for (const auto& activity : qAsConst(listing.activities))
        activity->cancel();
    return listing.onPooledThread || (timers && timers->onOwnThread());
}

unsigned long remainingMsecs(const QDeadlineTimer& deadline)
{
    return static_cast<unsigned long>(qMax<qint64>(0, deadline.remainingTime()));
}

// Cancels every activity of the scheduler pool and of the shared timers and waits up to
// `grace` ms for them, naming each one given up (through `logger` when there is one).
void stopActivities(ZanThreadPool* pool, ZanSharedTimers* timers, unsigned long grace, ZanLogger* logger)
{
    if (!pool)
        return;
    const QDeadlineTimer deadline{qint64(grace)};
    // Released from one of its own activities: that thread cannot end before this returns,
    // so the others are cancelled and nothing is waited for.
    if (cancelActivities(pool, timers)) {
        if (timers)
            timers->finish(0);
        return;
    }
    QStringList abandoned;
    if (!pool->waitAllOrAbandon(grace, &abandoned)) {
        const QString prefix = QStringLiteral("ZanSchedulerThread-");
        for (QString& name : abandoned) {
            if (name.startsWith(prefix))
                name.remove(0, prefix.size());
        }
    }
    if (timers) {
        timers->waitEmpty(deadline, &abandoned);
        // Idle threads end at once; one still in a run given up is left to end after it.
        timers->finish(qMax(remainingMsecs(deadline), 100UL));
    }
    for (const QString& name : qAsConst(abandoned))
        report(logger, QStringLiteral("stop gave up after %1 ms on the activity %2, still running")
                           .arg(grace)
                           .arg(name));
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
        QSharedPointer<ZanSharedTimers> timers;
        if (countOut(poolSet, &timers)) {
            stopActivities(pool.data(), timers.data(), grace, nullptr);
            forget(poolSet, timers);
        }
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
    quint64 runs;
    quint64 failures;
};

void snapshotThread(QThread* thread, void* data)
{
    auto* list = static_cast<QList<ActivitySnapshot>*>(data);
    if (auto* scheduled = qobject_cast<ZanSchedulerThread*>(thread))
        list->append({scheduled->objectName(), scheduled->activity(), scheduled->state(), scheduled->since(),
                      scheduled->runs(), scheduled->failures()});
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
        {QStringLiteral("next-run"), nextRun(snapshot, schedule.data())},
        {QStringLiteral("runs"), double(snapshot.runs)},
        {QStringLiteral("failures"), double(snapshot.failures)}};
}

// The activities on the shared timers, listed as the threads' are; "thread" names their entry.
void snapshotShared(const ZanSharedTimers& timers, QList<ActivitySnapshot>* list)
{
    for (const ZanSharedTimers::Snapshot& shared : timers.snapshots()) {
        const ZanSchedulerThread::State state = shared.running   ? ZanSchedulerThread::Running
                                                : shared.waiting ? ZanSchedulerThread::Waiting
                                                                 : ZanSchedulerThread::Starting;
        list->append({QStringLiteral("shared-") + QString::number(shared.entry, 16), shared.activity, state,
                      shared.since, shared.runs, shared.failures});
    }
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
    QSharedPointer<ZanSharedTimers> timers;
    if (countOut(poolSet, &timers)) {
        stopActivities(ZanThreadPoolSet::find(poolSet, schedulerPoolName()).data(), timers.data(), stopGrace,
                       logger);
        forget(poolSet, timers);
    }
}

bool ZanDefaultScheduler::schedule0(QSharedPointer<ZanScheduledActivity> activity)
{
    // A null activity would start a thread that ends at once: refused, nothing is started.
    if (!activity || !poolSet)
        return false;
    // The waits of the library's own schedules are kept on the shared timers when they are on;
    // any other schedule's wait blocks a thread, so it gets one of its own.
    if (workers > 0 && ZanSharedTimers::takes(*activity)) {
        if (const QSharedPointer<ZanSharedTimers> timers = sharedTimers(poolSet, workers))
            return timers->schedule(activity);
    }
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
        if (const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName())) {
            // Activities on the shared timers are listed as those on threads of their own.
            QJsonArray activities = pool->printd();
            if (const QSharedPointer<ZanSharedTimers> timers = sharedTimers(poolSet, 0)) {
                for (const QJsonValue& activity : timers->printd())
                    activities.append(activity);
            }
            status.insert(schedulerPoolName(), activities);
        }
        reply->insert(QStringLiteral("ZanScheduler"), status);
        return true;
    }
    if (path == QLatin1String("/shutdown")) {
        // Retiring may release the last owner of this scheduler other than the caller's:
        // nothing of it is touched after the bind.
        const QDeadlineTimer deadline(100);
        const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName());
        const QSharedPointer<ZanSharedTimers> timers = sharedTimers(poolSet, 0);
        const QSharedPointer<ZanDelegate> nothing(new ZanSchedulerDelegate(QSharedPointer<QObject>()));
        // Activities are not cancelled: they are left to whoever stops the host.
        if (pool)
            nothing->replace(QSharedPointer<ZanReference>(new RetiredScheduler(poolSet, pool, stopGrace)));
        ZanEmitter::bind(emitter, nothing);
        return pool && pool->waitAll(remainingMsecs(deadline)) && (!timers || timers->waitEmpty(deadline));
    }
    return false;
}

QJsonObject ZanDefaultScheduler::status()
{
    QList<ActivitySnapshot> snapshots;
    if (const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(poolSet, schedulerPoolName()))
        pool->listAll(&snapshotThread, &snapshots);
    if (const QSharedPointer<ZanSharedTimers> timers = sharedTimers(poolSet, 0))
        snapshotShared(*timers, &snapshots);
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
    const QJsonObject section = ZanConfig::toJson(config).value(QStringLiteral("scheduler")).toObject();
    // A whole number of milliseconds, 0 or more; anything else keeps the default.
    double number = 0;
    if (wholeNumber(section.value(QStringLiteral("stop-grace")), 0, INT_MAX, &number))
        stopGrace = static_cast<unsigned long>(number);
    // The shared timers are on only with a whole number of workers in range; anything else
    // keeps a thread for each activity, and says so.
    const QJsonValue key = section.value(QStringLiteral("workers"));
    if (wholeNumber(key, 1, MaxWorkers, &number))
        workers = int(number);
    else if (!key.isUndefined())
        report(logger,
               QStringLiteral("\"workers\" is a whole number from 1 to %1; each activity gets a thread "
                              "of its own")
                   .arg(MaxWorkers));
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
