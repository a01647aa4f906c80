// SPDX-License-Identifier: MIT
#include "Host.h"

#include "ConfigCheck.h"

#include <zanbase/ZanClusterActivity.h>
#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDbusActivity.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultTempFile.h>
#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanPeriodicSchedule.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QFile>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <unistd.h>

namespace {

// A call for the loader's thread, carried by an event that is run and deleted there: the
// posting thread touches nothing of it after the post. (A queued functor's last reference may
// be dropped on the posting thread once the call has run, which the race detector cannot see
// ordered, as Qt's reference counts are not instrumented.)
class CallEvent : public QEvent
{
public:
    explicit CallEvent(std::function<void()> call)
        : QEvent(kind())
        , call(std::move(call))
    {}
    static QEvent::Type kind()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    const std::function<void()> call;
};

// Lives on the loader's thread and runs the calls posted to it.
class CallRunner : public QObject
{
protected:
    bool event(QEvent* event) override
    {
        if (event->type() != CallEvent::kind())
            return QObject::event(event);
        static_cast<CallEvent*>(event)->call();
        return true;
    }
};

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One request line, answered on a worker of the host's line pool.
class LineJob : public ZanJob
{
public:
    explicit LineJob(std::function<void()> work)
        : work(std::move(work))
    {}
    void run() override { work(); }

private:
    const std::function<void()> work;
};

// Why the bus did not handle a request: the subscriber's own words when its reply gives
// them, else whether anything is bound where the bus looks (the address, then its host alone).
// Asked after the request, so a handled one costs nothing more; what was bound or dropped in
// between is told as it is now.
QString unhandledReason(ZanDbus* dbus, const QUrl& url, const QJsonObject& reply)
{
    const QJsonValue own = reply.value(QLatin1String("error"));
    if (own.isString() && !own.toString().isEmpty())
        return own.toString();
    const QString address = url.toString(QUrl::RemovePassword);
    if (url.host().isEmpty())
        return QStringLiteral("no subscriber handled the broadcast of %1").arg(address);
    QUrl host;
    host.setHost(url.host(QUrl::FullyDecoded));
    if (!ZanDbus::find(dbus, url) && !ZanDbus::find(dbus, host))
        return QStringLiteral("nothing is bound at %1").arg(address);
    return QStringLiteral("the subscriber at %1 did not handle the request").arg(address);
}

QByteArray errorLine(const QString& message)
{
    return compact(QJsonObject{{QStringLiteral("error"), message}});
}

// The entry's activity as it runs: with "cluster": "once", for each due time on one host of
// those that schedule the same entry; null, with the reason in `why`, for bad values.
QSharedPointer<ZanScheduledActivity> onceAcrossCluster(const QJsonObject& entry,
                                                       const QSharedPointer<ZanScheduledActivity>& work,
                                                       ZanDbus* dbus, const char** why)
{
    const QJsonValue cluster = entry.value(QStringLiteral("cluster"));
    const QJsonValue alone = entry.value(QStringLiteral("when-alone"));
    if (!cluster.isUndefined() && cluster != QJsonValue(QStringLiteral("once"))) {
        *why = "\"cluster\" must be \"once\"";
        return nullptr;
    }
    const bool skip = alone == QJsonValue(QStringLiteral("skip"));
    if (!alone.isUndefined() && !skip && alone != QJsonValue(QStringLiteral("run"))) {
        *why = "\"when-alone\" must be \"run\" or \"skip\"";
        return nullptr;
    }
    if (cluster.isUndefined())
        return work;
    const bool repeat = entry.value(QStringLiteral("repeat")).toBool();
    return QSharedPointer<ZanScheduledActivity>(new ZanClusterActivity(
        work, dbus, skip ? ZanClusterActivity::SkipAlone : ZanClusterActivity::RunAlone, repeat));
}

// The bus activity of one "schedule" entry; null, with the reason in `why`, for a bad entry.
QSharedPointer<ZanScheduledActivity> activityOf(const QJsonValue& value, ZanDbus* dbus, const char** why)
{
    const auto skip = [why](const char* reason) {
        *why = reason;
        return QSharedPointer<ZanScheduledActivity>();
    };
    if (!value.isObject())
        return skip("not an object");
    const QJsonObject entry = value.toObject();
    const QJsonValue urlValue = entry.value(QStringLiteral("url"));
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    if (!urlValue.isString() || !url.isValid() || url.host().isEmpty())
        return skip("\"url\" must be a bus URL with a host, such as //greeter/tick");
    const QJsonValue periodValue = entry.value(QStringLiteral("period"));
    if (!wholeNumber(periodValue, 1))
        return skip("\"period\" must be a whole number of milliseconds above 0");
    const int period = int(periodValue.toDouble());
    const QJsonValue repeat = entry.value(QStringLiteral("repeat"));
    if (!repeat.isUndefined() && !repeat.isBool())
        return skip("\"repeat\" must be true or false");
    const QJsonValue from = entry.value(QStringLiteral("from"));
    const QJsonValue to = entry.value(QStringLiteral("to"));
    QSharedPointer<ZanSchedule> schedule;
    if (from.isUndefined() && to.isUndefined()) {
        schedule.reset(new ZanPeriodicSchedule(period));
    } else {
        const QTime fromTime = QTime::fromString(from.toString(), QStringLiteral("hh:mm:ss"));
        const QTime toTime = QTime::fromString(to.toString(), QStringLiteral("hh:mm:ss"));
        if (!fromTime.isValid() || !toTime.isValid())
            return skip("\"from\" and \"to\" must both be times of the form hh:mm:ss");
        schedule.reset(new ZanDailySchedule(fromTime, toTime, period));
    }
    const QSharedPointer<ZanScheduledActivity> work(
        new ZanDbusActivity(schedule, dbus, url, repeat.toBool()));
    return onceAcrossCluster(entry, work, dbus, why);
}

} // namespace

// The range is checked before any conversion: a number past int's range has no int.
bool wholeNumber(const QJsonValue& value, double least)
{
    const double number = value.toDouble();
    return value.isDouble() && number >= least && number <= INT_MAX && number == std::floor(number);
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool readConfiguration(const QString& fileName, QJsonObject* configuration)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "zanhost: cannot read the configuration %s: %s\n", qPrintable(fileName),
                     qPrintable(file.errorString()));
        return false;
    }
    QString error;
    *configuration = ZanConfigCheck::parse(file.readAll(), &error);
    if (!error.isEmpty())
        std::fprintf(stderr, "zanhost: the configuration %s is not usable: %s\n", qPrintable(fileName),
                     qPrintable(error));
    return error.isEmpty();
}

Host::Host(const QJsonObject& configuration)
    : configuration(configuration)
{}

Host::~Host()
{
    shutdown();
    delete lineWorkers;
}

bool Host::create(const char* typeName)
{
    if (ZanEmitter::zanemit(emitter.data(), typeName))
        return true;
    qCritical("zanhost: could not create %s", typeName);
    return false;
}

bool Host::wire()
{
    emitter.reset(new ZanDefaultEmitter);
    emitter->install(emitter);
    // Each service receives, by injection, only what is bound before it: dependencies first.
    if (!ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration)))
        return false;
    const char* const services[] = {ZanDefaultLogger::TypeName,     ZanDefaultThreadPoolSet::TypeName,
                                    ZanDefaultJobPoolSet::TypeName, ZanDefaultDbus::TypeName,
                                    ZanDefaultTempFile::TypeName,   ZanDefaultContext::TypeName};
    for (const char* typeName : services) {
        if (!create(typeName))
            return false;
    }
    if (!makeLoader() || !create(ZanDefaultScheduler::TypeName))
        return false;
    ZanEmitter::inject(emitter.data(), this);
    warnNotLoaded(configuration);
    // Kept weakly, to name a load that a stop gives up on.
    if (auto* const bound = dynamic_cast<ZanDelegate*>(loader))
        defaultLoader = qSharedPointerObjectCast<ZanDefaultLoader>(bound->target<QObject>());
    // The cluster bridge's node name, when it is given, names the host in //zanbase/health too.
    QString node =
        configuration.value(QStringLiteral("zanhost")).toObject().value(QStringLiteral("node")).toString();
    if (node.isEmpty())
        node =
            configuration.value(QStringLiteral("nats")).toObject().value(QStringLiteral("node")).toString();
    diagnostics = ZanDiagnostics::create(emitter, node.isEmpty() ? QSysInfo::machineHostName() : node);
    return dbus && scheduler && poolSet;
}

// The loader belongs to the thread that makes it: its hot-deploy watch and timers, the loads
// of dropped files and the library sets' unloads run there. Made on a thread of its own, a
// slow plug-in holds up only that thread. Its "load-list" is loaded before this returns: the
// host serves nothing yet, and the plug-ins listed answer from its first request on.
bool Host::makeLoader()
{
    loaderThread = new QThread;
    loaderThread->setObjectName(QStringLiteral("zanhost loader"));
    onLoaderThread = new CallRunner;
    onLoaderThread->moveToThread(loaderThread);
    // Each step is waited for on a semaphore the thread shares (it still touches it after the
    // wait has returned), rather than left to Qt's own hand-overs, which the race detector
    // cannot see: the thread's start, which makes its event dispatcher (posting to it before
    // then would reach that dispatcher unordered), and the blocking call that makes the loader.
    const auto step = QSharedPointer<QSemaphore>::create();
    QObject::connect(
        loaderThread, &QThread::started, loaderThread, [step] { step->release(); }, Qt::DirectConnection);
    loaderThread->start();
    if (!loaderThread->isRunning()) {
        qCritical("zanhost: cannot start the loader's thread");
        return false;
    }
    step->acquire();
    bool made = false;
    onLoader([this, step, &made] {
        made = create(ZanDefaultLoader::TypeName);
        step->release();
    });
    step->acquire();
    return made;
}

void Host::scheduleActivities()
{
    const QJsonValue entries =
        configuration.value(QStringLiteral("zanhost")).toObject().value(QStringLiteral("schedule"));
    if (entries.isUndefined())
        return;
    if (!entries.isArray()) {
        qWarning("zanhost: \"zanhost\".\"schedule\" must be an array; nothing scheduled");
        return;
    }
    const QJsonArray list = entries.toArray();
    for (int i = 0; i < list.size(); ++i)
        scheduleEntry(i, list.at(i));
}

void Host::reschedule(const QJsonObject& next, const QJsonArray& removed, const QJsonArray& added)
{
    configuration = next;
    for (const QJsonValue& entry : removed) {
        for (auto it = activities.begin(); it != activities.end(); ++it) {
            if (it->entry != entry)
                continue;
            if (const QSharedPointer<ZanScheduledActivity> activity = it->activity.toStrongRef()) {
                // Its wait ends at once, and with it the activity.
                activity->cancel();
                qInfo("zanhost: unscheduled %s", qPrintable(activity->name()));
            }
            activities.erase(it);
            break;
        }
    }
    const QJsonArray list =
        configuration.value(QStringLiteral("zanhost")).toObject().value(QStringLiteral("schedule")).toArray();
    for (const QJsonValue& entry : added)
        scheduleEntry(int(std::find(list.begin(), list.end(), entry) - list.begin()), entry);
}

// On the loader's thread, behind the load under way there: asking the loader waits for it.
void Host::onLoader(std::function<void()> call)
{
    QCoreApplication::postEvent(onLoaderThread, new CallEvent(std::move(call)));
}

void Host::warnNotLoaded(const QJsonObject& next)
{
    if (onLoaderThread)
        onLoader([next, loader = loader] { ConfigCheck::warnNotLoaded(next, loader); });
}

void Host::setKeepVersions(int count)
{
    if (const QSharedPointer<ZanDefaultLoader> loader = defaultLoader.toStrongRef())
        loader->setKeepVersions(count);
}

void Host::scheduleEntry(int i, const QJsonValue& value)
{
    const char* why = nullptr;
    const QSharedPointer<ZanScheduledActivity> activity = activityOf(value, dbus, &why);
    if (activity && !ZanScheduler::schedule(scheduler, activity))
        why = "the scheduler did not start it";
    if (why) {
        qWarning("zanhost: schedule entry %d skipped: %s", i, why);
        return;
    }
    activities.append({value, activity.toWeakRef()});
    qInfo("zanhost: scheduled %s", qPrintable(activity->name()));
}

bool Host::serveLine(const QByteArray& line, QByteArray* out)
{
    ++served;
    const QByteArray text = line.trimmed();
    int split = 0;
    while (split < text.size() && text.at(split) != ' ' && text.at(split) != '\t')
        ++split;
    const QString urlText = QString::fromUtf8(text.left(split));
    const QByteArray json = text.mid(split).trimmed();

    const QUrl url(urlText, QUrl::StrictMode);
    if (urlText.isEmpty() || !url.isValid()) {
        *out = errorLine(QStringLiteral("not a URL: \"%1\"").arg(urlText));
        return false;
    }
    QJsonObject request;
    if (!json.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        if (error.error != QJsonParseError::NoError) {
            *out = errorLine(
                QStringLiteral("invalid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
            return false;
        }
        if (!document.isObject()) {
            *out = errorLine(QStringLiteral("the request must be a JSON object"));
            return false;
        }
        request = document.object();
    }
    QJsonObject reply;
    bool ok = false;
    // The request runs plug-in code on a worker thread: an exception that comes back through
    // the bus is answered as an error, and the host goes on serving.
    try {
        ok = ZanDbus::invoke(dbus, url, &request, &reply);
    } catch (const std::exception& error) {
        *out = errorLine(QStringLiteral("the request to %1 threw: %2")
                             .arg(url.toString(), QString::fromUtf8(error.what())));
        return false;
    } catch (...) {
        *out = errorLine(QStringLiteral("the request to %1 threw an exception that is no std::exception")
                             .arg(url.toString()));
        return false;
    }
    QJsonObject answer{{QStringLiteral("url"), url.toString()},
                       {QStringLiteral("ok"), ok},
                       {QStringLiteral("reply"), reply}};
    if (!ok)
        answer.insert(QStringLiteral("error"), unhandledReason(dbus, url, reply));
    *out = compact(answer);
    return ok;
}

void Host::serveStandardInput()
{
    input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(input, &QSocketNotifier::activated, this, &Host::readStandardInput);
}

void Host::readStandardInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // The end of the input ends the requests, not the host: it goes on serving its
        // schedule until it is told to stop.
        input->setEnabled(false);
        inputEnded = true;
        if (skippingLongLine || pending.trimmed().isEmpty())
            return;
        pending.append('\n'); // the last line, sent without its newline
    } else {
        pending.append(buffer, int(n));
    }
    if (skippingLongLine) {
        const int newline = pending.indexOf('\n');
        pending.remove(0, newline < 0 ? pending.size() : newline + 1);
        skippingLongLine = newline < 0;
    }
    // A line is held in memory until its newline arrives; one that grows past the limit is
    // answered with an error and the rest of it is dropped.
    if (pending.size() > maxLineLength && !pending.contains('\n')) {
        pending.clear();
        skippingLongLine = true;
        quint64 sequence = 0;
        if (reserveLine(&sequence)) {
            writeAnswer(sequence,
                        errorLine(QStringLiteral("request line longer than %1 bytes").arg(maxLineLength)));
        }
    }
    takeLines();
}

void Host::takeLines()
{
    int end;
    quint64 sequence = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
        if (!pending.left(end).trimmed().isEmpty() && !reserveLine(&sequence))
            break;
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        if (!line.trimmed().isEmpty())
            dispatchLine(sequence, line);
    }
    // Lines left over wait for room; nothing more is read meanwhile, so the rest stays in the
    // pipe and the writer blocks, instead of the host's memory growing.
    if (input && !inputEnded)
        input->setEnabled(!pending.contains('\n'));
}

bool Host::reserveLine(quint64* sequence)
{
    QMutexLocker locker(&answerMutex);
    if (nextLine - nextAnswer >= quint64(maxLinesUnderWay)) {
        inputWaits = true;
        return false;
    }
    *sequence = nextLine++;
    return true;
}

bool Host::standardInputDone() const
{
    return inputEnded && !pending.contains('\n');
}

void Host::dispatchLine(quint64 sequence, const QByteArray& line)
{
    lineWorkers->start(QSharedPointer<ZanJob>(new LineJob([this, line, sequence] {
                           QByteArray out;
                           serveLine(line, &out);
                           writeAnswer(sequence, out);
                       })),
                       false, 0);
}

void Host::writeAnswer(quint64 sequence, const QByteArray& answer)
{
    QMutexLocker locker(&answerMutex);
    if (answersClosed)
        return;
    heldAnswers.insert(sequence, answer);
    for (auto it = heldAnswers.begin(); it != heldAnswers.end() && it.key() == nextAnswer;
         it = heldAnswers.erase(it)) {
        writeAll(STDOUT_FILENO, it.value() + '\n');
        ++nextAnswer;
    }
    // Input that waits at the bound goes on once half the room is free, not at each answer.
    // Until the stop has closed the answers, the host is there to take the call.
    if (inputWaits && nextLine - nextAnswer <= quint64(maxLinesUnderWay / 2)) {
        inputWaits = false;
        QMetaObject::invokeMethod(this, &Host::takeLines, Qt::QueuedConnection);
    }
}

int Host::stopGrace() const
{
    const QJsonValue key =
        configuration.value(QStringLiteral("zanhost")).toObject().value(QStringLiteral("stop-grace"));
    // A whole number of milliseconds, 0 or more; anything else keeps the default.
    return wholeNumber(key, 0) ? int(key.toDouble()) : 5000;
}

bool Host::loaderGivenUp() const
{
    return gaveUpOnLoader;
}

bool Host::shutdown()
{
    if (!emitter)
        return stoppedCleanly;
    const QDeadlineTimer deadline(stopGrace());
    delete input;
    input = nullptr;
    // Lines read but not under way are dropped, like those still in the pipe.
    pending.clear();
    inputEnded = true;
    waitForLines(deadline);
    // The diagnostics go first: it reaches every service through the emitter.
    diagnostics.reset();
    logger = nullptr;
    dbus = nullptr;
    scheduler = nullptr;
    poolSet = nullptr;
    loader = nullptr;
    const QSharedPointer<ZanDefaultEmitter> released = std::move(emitter);
    if (!release(released, deadline)) {
        stoppedCleanly = false;
        return false;
    }
    // Only the scheduler's threads held the activities, and each lets go when its activity
    // ends: one still here is one the stop gave up on (the scheduler has said which).
    for (const auto& scheduled : qAsConst(activities)) {
        if (const QSharedPointer<ZanScheduledActivity> activity = scheduled.activity.toStrongRef()) {
            qCritical("zanhost: %s was still running when the host stopped", qPrintable(activity->name()));
            stoppedCleanly = false;
        }
    }
    activities.clear();
    return stoppedCleanly;
}

// The lines already under way are answered while every service is still there, as far as
// they end before the deadline.
void Host::waitForLines(QDeadlineTimer deadline)
{
    if (lineWorkers->waitAll(int(deadline.remainingTime()), false)) {
        delete lineWorkers;
    } else {
        // Its destructor would wait for ever: the pool stays, reachable, with the requests
        // that never returned, and their answers are not written any more.
        static QList<ZanJobPool*> abandoned;
        abandoned.append(lineWorkers);
        lineWorkers->clear();
        stoppedCleanly = false;
        qCritical("zanhost: stop gave up after %d ms on %d request line(s) still running", stopGrace(),
                  int(*lineWorkers));
    }
    lineWorkers = nullptr;
    QMutexLocker locker(&answerMutex);
    if (nextAnswer != nextLine)
        qWarning("zanhost: %llu request lines were left without an answer", nextLine - nextAnswer);
    // An answer still to come is not written after the stop.
    answersClosed = true;
}

// The one call that stops the host: the scheduler, made last, goes first and stops its
// activities before the services they use are released.
bool Host::release(const QSharedPointer<ZanDefaultEmitter>& released, QDeadlineTimer deadline)
{
    if (loaderThread && loaderThread->isRunning()) {
        if (!releaseOnLoaderThread(released, deadline))
            return false;
    } else {
        released->shutdown();
    }
    delete onLoaderThread;
    delete loaderThread;
    onLoaderThread = nullptr;
    loaderThread = nullptr;
    return true;
}

// It runs on the loader's thread once the load under way there (if any) is over: the loader
// and the plug-in roots live there and are deleted there, and a load must not find its
// services gone. False when that load does not end before the deadline.
bool Host::releaseOnLoaderThread(const QSharedPointer<ZanDefaultEmitter>& released, QDeadlineTimer deadline)
{
    struct Turn
    {
        QMutex mutex;
        bool started = false;
        bool cancelled = false;
    };
    const auto turn = QSharedPointer<Turn>::create();
    onLoader([turn, released] {
        {
            QMutexLocker locker(&turn->mutex);
            if (turn->cancelled)
                return;
            turn->started = true;
        }
        released->shutdown();
        // What the released objects queued for this thread runs while the thread is there.
        QCoreApplication::sendPostedEvents();
        QThread::currentThread()->quit();
    });
    // An idle loader's thread takes the call at once, whatever the grace left.
    if (!loaderThread->wait(QDeadlineTimer(qMax<qint64>(deadline.remainingTime(), 100)))) {
        QMutexLocker locker(&turn->mutex);
        if (!turn->started) {
            turn->cancelled = true;
            giveUpOnLoader(released);
            return false;
        }
    }
    // Once begun, the release ends by itself: the scheduler bounds its wait for activities.
    loaderThread->wait();
    return true;
}

// The load goes on with the services, so they stay, like the thread, until the process ends.
void Host::giveUpOnLoader(const QSharedPointer<ZanDefaultEmitter>& released)
{
    // Reachable and never destroyed: not even the process's exit may release them.
    static auto* const kept = new QList<QSharedPointer<ZanDefaultEmitter>>;
    kept->append(released);
    const QSharedPointer<ZanDefaultLoader> busy = defaultLoader.toStrongRef();
    const QString name = busy ? busy->status().value(QStringLiteral("loading")).toString() : QString();
    if (name.isEmpty())
        qCritical("zanhost: stop gave up after %d ms on the loader's thread, still busy", stopGrace());
    else
        qCritical("zanhost: stop gave up after %d ms on the loader's thread, still loading %s", stopGrace(),
                  qPrintable(name));
    gaveUpOnLoader = true;
}
