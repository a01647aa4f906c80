// SPDX-License-Identifier: MIT
#include <zanbase/ZanDiagnostics.h>

#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanPeriodicSchedule.h>

#include "../scheduler/zanschedulerthread_p.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <algorithm>

namespace {

// Answers diagnostic requests on the bus with JSON about the running services. create() injects
// the object and binds it to its address; invoked() then picks a helper by the URL's path and
// hands it one copy of the emitter's delegate bindings. The helpers use serviceOf() to get from an
// interface name to the default class behind it, copy that service's state and write it to the
// reply through putList(), which caps long lists. Apart from setLogger(), which changes levels and
// masks, the helpers just report. A false answer means the request was not served.
const char* const levelNames[] = {"debug", "info", "warning", "critical"};
// Parallel to levelNames: the same index means the same level in both, and the loops below run to
// this array's size, so a new level must be added to both at the same position.
const QtMsgType levelTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};

QJsonValue moment(qint64 msecsSinceEpoch)
{
    // Zero or less stands for a moment that is not known and becomes JSON null rather than a date
    // in 1970.
    if (msecsSinceEpoch <= 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toString(Qt::ISODateWithMs);
}

using Bound = QList<QPair<int, QSharedPointer<ZanDelegate>>>;

// Gives the number under which a type name is registered, or 0 when the name is unknown to the
// meta-type system.
int typeId(const char* name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name);
#endif
}

QString typeName(int id)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QString::fromLatin1(QMetaType(id).name());
#else
    return QString::fromLatin1(QMetaType::typeName(id));
#endif
}

// The current target of the delegate bound for `interfaceName`, as the default class T.
template <class T> QSharedPointer<T> serviceOf(const Bound& bound, const char* interfaceName)
{
    const int type = typeId(interfaceName);
    // The first binding of this type that has a delegate decides: if its target is not a T, the
    // cast gives null and later bindings are not tried.
    for (const auto& binding : bound) {
        if (binding.first == type && binding.second)
            return qSharedPointerObjectCast<T>(binding.second->target<QObject>());
    }
    return {};
}

QJsonObject error(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

// What one scheduler thread was doing, copied while its pool is locked.
struct ActivitySnapshot
{
    QString thread;
    // Shared, so the activity outlives the pool's lock and can still be asked for its name and
    // schedule afterwards.
    QSharedPointer<ZanScheduledActivity> activity;
    // Also the index into the state names in scheduler().
    ZanSchedulerThread::State state;
    // Milliseconds since the epoch; zero or less is reported as null.
    qint64 since;
};

// Callback for listAll(): `data` must point to a QList<ActivitySnapshot>. It only copies, because
// the pool is locked meanwhile, and it skips threads of any other class.
void snapshotThread(QThread* thread, void* data)
{
    auto* list = static_cast<QList<ActivitySnapshot>*>(data);
    if (auto* scheduled = qobject_cast<ZanSchedulerThread*>(thread))
        list->append(
            {scheduled->objectName(), scheduled->activity(), scheduled->state(), scheduled->since()});
}

bool services(const Bound& bound, QJsonObject* reply)
{
    QJsonArray list;
    int order = 0;
    for (const auto& binding : bound) {
        // Held for the whole round, so the target cannot go while its class name is read. A
        // binding without a delegate or target is still listed, with a null class, and still takes
        // an order number.
        const QSharedPointer<QObject> target = binding.second ? binding.second->target<QObject>() : nullptr;
        list.append(QJsonObject{
            {QStringLiteral("interface"), typeName(binding.first)},
            {QStringLiteral("class"),
             target ? QJsonValue(QString::fromLatin1(target->metaObject()->className())) : QJsonValue::Null},
            {QStringLiteral("order"), order++}});
    }
    ZanDiagnostics::putList(reply, QStringLiteral("services"), list);
    return true;
}

bool plugins(const Bound& bound, QJsonObject* reply)
{
    const QSharedPointer<ZanDefaultLoader> loader = serviceOf<ZanDefaultLoader>(bound, "ZanLoader*");
    // Without a default loader the list is empty and the request still succeeds, unlike in bus()
    // and loggers().
    const QHash<QString, QSharedPointer<ZanLibrarySet>> sets =
        loader ? loader->librarySets() : QHash<QString, QSharedPointer<ZanLibrarySet>>();
    QStringList families = sets.keys();
    // A hash has no stable order; sorting makes repeated answers comparable.
    families.sort();
    QJsonArray list;
    for (const QString& family : qAsConst(families)) {
        QJsonObject entry{{QStringLiteral("library"), family}};
        const QJsonArray versions = sets.value(family)->versions();
        ZanDiagnostics::putList(&entry, QStringLiteral("versions"), versions);
        QJsonValue current = QJsonValue::Null;
        // Searches the full array, not the copy that putList() may have cut, so the current
        // version is named even when it lies past the limit. If several are marked, the last one
        // wins; if none is, null stays.
        for (const QJsonValue& version : versions) {
            if (version.toObject().value(QStringLiteral("current")).toBool())
                current = version.toObject().value(QStringLiteral("name"));
        }
        entry.insert(QStringLiteral("current"), current);
        list.append(entry);
    }
    ZanDiagnostics::putList(reply, QStringLiteral("plugins"), list);
    return true;
}

bool pools(const Bound& bound, QJsonObject* reply)
{
    QJsonArray threadPools;
    if (const auto set = serviceOf<ZanDefaultThreadPoolSet>(bound, "ZanThreadPoolSet*")) {
        // Kept in a local, so the names and the pools looked up by them come from the same state.
        const auto byName = set->poolsByName();
        QStringList names = byName.keys();
        names.sort();
        for (const QString& name : qAsConst(names)) {
            const QJsonArray threads = byName.value(name)->printd();
            // Has the same keys as a job pool's entry below, so both lists can be read alike; here
            // the maximum and expiry are always null and the queue length is a fixed 0. The active
            // count is taken from the full thread list, before putList() may shorten it.
            QJsonObject entry{{QStringLiteral("name"), name},
                              {QStringLiteral("maximum"), QJsonValue::Null},
                              {QStringLiteral("active"), threads.size()},
                              {QStringLiteral("queued"), 0},
                              {QStringLiteral("expiry-ms"), QJsonValue::Null}};
            ZanDiagnostics::putList(&entry, QStringLiteral("threads"), threads);
            threadPools.append(entry);
        }
    }
    QJsonArray jobPools;
    if (const auto set = serviceOf<ZanDefaultJobPoolSet>(bound, "ZanJobPoolSet*")) {
        const auto byName = set->poolsByName();
        QStringList names = byName.keys();
        names.sort();
        for (const QString& name : qAsConst(names)) {
            const QSharedPointer<ZanJobPool> pool = byName.value(name);
            // The pool's conversion to unsigned long long supplies the active count. It goes into
            // JSON as a double, which is exact up to 2^53.
            jobPools.append(
                QJsonObject{{QStringLiteral("name"), name},
                            {QStringLiteral("maximum"), pool->maxThreads()},
                            {QStringLiteral("active"), double(static_cast<unsigned long long>(*pool))},
                            {QStringLiteral("queued"), pool->queuedCount()},
                            {QStringLiteral("expiry-ms"), pool->expiry()}});
        }
    }
    ZanDiagnostics::putList(reply, QStringLiteral("thread-pools"), threadPools);
    ZanDiagnostics::putList(reply, QStringLiteral("job-pools"), jobPools);
    return true;
}

bool scheduler(const Bound& bound, QJsonObject* reply)
{
    // Filled while the pool is locked; sorting and building the reply wait until listAll() has
    // returned.
    QList<ActivitySnapshot> snapshots;
    if (const auto set = serviceOf<ZanDefaultThreadPoolSet>(bound, "ZanThreadPoolSet*")) {
        // Looked up without find(), which would make the pool when it is not there yet.
        if (const QSharedPointer<ZanThreadPool> pool =
                set->poolsByName().value(QStringLiteral("Pool-ZanSchedulerThread")))
            pool->listAll(&snapshotThread, &snapshots);
    }
    // Longest in its state first; threads without a known moment (0) come before all dated ones.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const ActivitySnapshot& a, const ActivitySnapshot& b) { return a.since < b.since; });
    QJsonArray list;
    for (const ActivitySnapshot& snapshot : qAsConst(snapshots)) {
        const QSharedPointer<ZanSchedule> schedule =
            snapshot.activity ? snapshot.activity->scheduleShared() : QSharedPointer<ZanSchedule>();
        QJsonValue next = QJsonValue::Null;
        // A next run is worked out only for a waiting thread, and from the start of its wait
        // rather than from now: since 1000000 with a period of 5000 gives 1005000.
        if (snapshot.state == ZanSchedulerThread::Waiting && snapshot.since > 0) {
            // With no schedule the pointer is null, both casts give null and the next run stays
            // null.
            if (const auto* daily = dynamic_cast<const ZanDailySchedule*>(schedule.data())) {
                const QDateTime at = daily->nextMoment(QDateTime::fromMSecsSinceEpoch(snapshot.since));
                if (at.isValid())
                    next = at.toString(Qt::ISODateWithMs);
            } else if (const auto* periodic = dynamic_cast<const ZanPeriodicSchedule*>(schedule.data())) {
                // A period of zero or less has no next moment to report.
                if (periodic->periodMs() > 0)
                    next = moment(snapshot.since + periodic->periodMs());
            }
        }
        // Indexed by ZanSchedulerThread::State, so the names must follow the order of that enum
        // and cover each of its values.
        static const char* const states[] = {"starting", "waiting", "running"};
        list.append(QJsonObject{
            {QStringLiteral("name"), snapshot.activity ? snapshot.activity->name() : QString()},
            {QStringLiteral("schedule"), schedule ? QJsonValue(schedule->name()) : QJsonValue::Null},
            {QStringLiteral("thread"), snapshot.thread},
            {QStringLiteral("state"), QString::fromLatin1(states[snapshot.state])},
            {QStringLiteral("since"), moment(snapshot.since)},
            {QStringLiteral("next-run"), next}});
    }
    ZanDiagnostics::putList(reply, QStringLiteral("activities"), list);
    return true;
}

bool bus(const Bound& bound, QJsonObject* reply)
{
    const QSharedPointer<ZanDefaultDbus> target = serviceOf<ZanDefaultDbus>(bound, "ZanDbus*");
    if (!target)
        return false;
    // The bindings and the counts come from two separate calls, so they need not describe the same
    // instant.
    const QList<QPair<QString, bool>> addressesBound = target->boundAddresses();
    const QHash<QString, QPair<quint64, quint64>> counts = target->requestCounts();
    // Addresses that were counted and are no longer bound are listed too, as not bound.
    QHash<QString, int> state; // 0 counted only, 1 bound and expired, 2 bound and alive
    for (const auto& entry : addressesBound)
        state.insert(entry.first, entry.second ? 2 : 1);
    // Keeps the state of an address already entered and adds the others as 0: one stored as 2
    // stays 2, one found only in the counts gets 0.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        state.insert(it.key(), state.value(it.key(), 0));
    QStringList addresses = state.keys();
    addresses.sort();
    QJsonArray list;
    for (const QString& address : qAsConst(addresses)) {
        // An address that is bound but was never counted gets 0 served and 0 failed.
        const QPair<quint64, quint64> count = counts.value(address);
        list.append(QJsonObject{{QStringLiteral("address"), address},
                                {QStringLiteral("bound"), state.value(address) > 0},
                                {QStringLiteral("alive"), state.value(address) == 2},
                                {QStringLiteral("served"), double(count.first)},
                                {QStringLiteral("failed"), double(count.second)}});
    }
    ZanDiagnostics::putList(reply, QStringLiteral("addresses"), list);
    return true;
}

bool loggers(const Bound& bound, QJsonObject* reply)
{
    const QSharedPointer<ZanDefaultLogger> logger = serviceOf<ZanDefaultLogger>(bound, "ZanLogger*");
    if (!logger)
        return false;
    QJsonObject levels;
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    // Without a default category every level is reported as on.
    for (size_t i = 0; i < sizeof levelTypes / sizeof *levelTypes; ++i)
        levels.insert(QLatin1String(levelNames[i]), !category || category->isEnabled(levelTypes[i]));
    reply->insert(QStringLiteral("levels"), levels);
    QJsonArray list;
    const QList<QPair<QString, int>> masks = logger->masks();
    // The index is the position in masks(), not a sorted one, and is set before putList() may cut
    // the list.
    for (int i = 0; i < masks.size(); ++i)
        list.append(QJsonObject{{QStringLiteral("name"), masks.at(i).first},
                                {QStringLiteral("index"), i},
                                {QStringLiteral("mask"), masks.at(i).second}});
    ZanDiagnostics::putList(reply, QStringLiteral("loggers"), list);
    return true;
}

// Takes three forms of request: a level name with "on" switches the default category; a logger
// name with "mask" replaces its mask; a logger name with level bits and "on" sets or clears just
// those bits. Without a default logger it answers false and leaves the reply alone.
bool setLogger(const Bound& bound, const QJsonObject& request, QJsonObject* reply)
{
    const QSharedPointer<ZanDefaultLogger> logger = serviceOf<ZanDefaultLogger>(bound, "ZanLogger*");
    if (!logger)
        return false;
    // Replaces the whole reply, so an error never stands beside fields of a success.
    const auto fail = [reply](const QString& text) {
        *reply = error(text);
        return false;
    };
    const QJsonValue name = request.value(QStringLiteral("name"));
    const QJsonValue mask = request.value(QStringLiteral("mask"));
    const QJsonValue level = request.value(QStringLiteral("level"));
    const QJsonValue on = request.value(QStringLiteral("on"));
    // JSON numbers are doubles: 3.0 passes as whole, while 3.5 turns into 3 and no longer matches.
    const auto isInt = [](const QJsonValue& value) {
        return value.isDouble() && value.toDouble() == double(int(value.toDouble()));
    };

    // The type of "level" picks the form: text is a level name and makes "name" and "mask"
    // irrelevant, a number is a set of bits handled further down.
    if (level.isString()) {
        // A level-wide switch of the default category, as the configuration sets it.
        const QString wanted = level.toString();
        QLoggingCategory* category = QLoggingCategory::defaultCategory();
        for (size_t i = 0; i < sizeof levelTypes / sizeof *levelTypes; ++i) {
            if (wanted != QLatin1String(levelNames[i]))
                continue;
            // Checked only once the level is recognised, so an unknown level is reported as such
            // even when "on" is missing too.
            if (!on.isBool())
                return fail(QStringLiteral("\"on\" must be true or false"));
            if (!category)
                return fail(QStringLiteral("no default logging category"));
            // Must be read before setEnabled(), or the reply would give the new state as the old
            // one.
            const bool was = category->isEnabled(levelTypes[i]);
            category->setEnabled(levelTypes[i], on.toBool());
            ZanLogger::info(logger.data(),
                            QStringLiteral("level %1 switched %2 (was %3)")
                                .arg(wanted, on.toBool() ? QStringLiteral("on") : QStringLiteral("off"),
                                     was ? QStringLiteral("on") : QStringLiteral("off")));
            reply->insert(QStringLiteral("level"), wanted);
            reply->insert(QStringLiteral("on"), on.toBool());
            reply->insert(QStringLiteral("was"), was);
            return true;
        }
        return fail(QStringLiteral("unknown level \"%1\" (debug, info, warning or critical)").arg(wanted));
    }

    if (!name.isString() || name.toString().isEmpty())
        return fail(QStringLiteral("\"name\" must be a logger name"));
    int wanted = 0;
    // A whole-number mask takes precedence; "level" and "on" are then ignored.
    if (isInt(mask)) {
        wanted = mask.toInt();
    } else if (isInt(level) && on.isBool()) {
        int current = 0;
        bool found = false;
        const auto masks = logger->masks();
        for (const auto& entry : masks) {
            if (entry.first == name.toString()) {
                current = entry.second;
                found = true;
            }
        }
        if (!found)
            return fail(QStringLiteral("no logger named \"%1\" in the level table").arg(name.toString()));
        // With a current mask of 5, switching on level 2 gives 7, and switching off level 4 gives
        // 1; the other bits are kept.
        wanted = on.toBool() ? (current | level.toInt()) : (current & ~level.toInt());
    } else {
        return fail(QStringLiteral("give \"mask\" (a whole number), or \"level\" (bits) and \"on\""));
    }
    int was = 0;
    // For a request with "mask" this is the first test of whether the logger exists. The previous
    // mask comes back in `was`.
    if (!logger->setMask(name.toString(), wanted, &was))
        return fail(QStringLiteral("no logger named \"%1\" in the level table").arg(name.toString()));
    reply->insert(QStringLiteral("name"), name);
    reply->insert(QStringLiteral("mask"), wanted);
    reply->insert(QStringLiteral("was"), was);
    return true;
}

} // namespace

ZanDiagnostics::ZanDiagnostics(const QSharedPointer<ZanDefaultEmitter>& emitter, const QString& node)
    : emitter(emitter)
    , node(node)
{
    // The reported uptime counts from here, the making of this object, not from the start of the
    // process.
    clock.start();
}

ZanDiagnostics::~ZanDiagnostics() = default;

// Makes, injects and binds the object in that order; a null emitter gives a null pointer and
// nothing is bound.
QSharedPointer<ZanDiagnostics> ZanDiagnostics::create(const QSharedPointer<ZanDefaultEmitter>& emitter,
                                                      const QString& node)
{
    if (!emitter)
        return {};
    QSharedPointer<ZanDiagnostics> made(new ZanDiagnostics(emitter, node));
    // Has to come before bind(), which uses the object's dbus member.
    ZanEmitter::inject(emitter.data(), made.data());
    // Shares the owner's count: the bus holds it only weakly.
    const QSharedPointer<ZanDbusSubscriber> subscriber = made;
    ZanDbus::bind(made->dbus, QUrl(QStringLiteral("//zanbase")), subscriber.toWeakRef());
    // The local subscriber goes at return, so the caller must keep this pointer for the address to
    // go on answering.
    return made;
}

// Stores `list` under `key`, shortened to its first MaxEntries elements when longer. The full
// length is then noted under "cut" by the same key, so a reader can tell that entries were left
// out and how many.
void ZanDiagnostics::putList(QJsonObject* object, const QString& key, const QJsonArray& list)
{
    if (list.size() <= MaxEntries) {
        object->insert(key, list);
        return;
    }
    QJsonArray kept;
    for (int i = 0; i < MaxEntries; ++i)
        kept.append(list.at(i));
    object->insert(key, kept);
    // Several lists of one object may be cut, so an existing "cut" is extended. value() returns a
    // copy, which is why it is inserted again below.
    QJsonObject cut = object->value(QStringLiteral("cut")).toObject();
    cut.insert(key, list.size());
    object->insert(QStringLiteral("cut"), cut);
}

bool ZanDiagnostics::invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply)
{
    if (!reply)
        return false;
    // Fully decoded, so a percent-encoded path matches the plain names below.
    const QString path = url.path(QUrl::FullyDecoded);
    // Answered before the emitter is needed, so it works even when the emitter has gone.
    if (path == QLatin1String("/health")) {
        reply->insert(QStringLiteral("ok"), true);
        reply->insert(QStringLiteral("uptime-ms"), double(clock.elapsed()));
        reply->insert(QStringLiteral("node"), node);
        return true;
    }
    // Keeps the emitter alive until the answer is complete; once it has gone, every path but the
    // health one is answered with false.
    const QSharedPointer<ZanDefaultEmitter> wiring = emitter.toStrongRef();
    if (!wiring)
        return false;
    if (path == QLatin1String("/injections")) {
        putList(reply, QStringLiteral("injections"), wiring->injectionReports());
        return true;
    }
    // One copy of the bindings serves the whole answer; the emitter is not locked meanwhile.
    const Bound bound = wiring->boundDelegates();
    if (path == QLatin1String("/services"))
        return services(bound, reply);
    if (path == QLatin1String("/plugins"))
        return plugins(bound, reply);
    if (path == QLatin1String("/pools"))
        return pools(bound, reply);
    if (path == QLatin1String("/scheduler"))
        return scheduler(bound, reply);
    if (path == QLatin1String("/bus"))
        return bus(bound, reply);
    if (path == QLatin1String("/loggers"))
        return loggers(bound, reply);
    // A missing request is treated as an empty object, which setLogger() turns down with an error
    // about "name" when there is a logger.
    if (path == QLatin1String("/loggers/set"))
        return setLogger(bound, request ? *request : QJsonObject(), reply);
    // An unknown path leaves the reply untouched.
    return false;
}
