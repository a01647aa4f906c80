// SPDX-License-Identifier: MIT
#include "zansharedtimers_p.h"

#include "zanlightdispatcher_p.h"
#include "zanperiodicschedule_p.h"

#include "../core/zancaught_p.h"

#include <zanbase/ZanDailySchedule.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QThread>

#include <typeinfo>

namespace {

bool isDaily(const ZanPeriodicSchedule& schedule)
{
    return typeid(schedule) == typeid(ZanDailySchedule);
}

} // namespace

struct ZanSharedTimers::Entry final : ZanCancelListener
{
    enum State
    {
        Starting,     // not waiting yet: a cancel stays pending for the first wait
        Waiting,      // in the heap
        Due,          // queued for a worker
        DueCancelled, // queued, its cancel taken: ends without a run
        Running,      // on a worker: a cancel stays pending for the next wait
        Ended,        // to be let go of on a worker
    };

    Entry(ZanSharedTimers* timers, QSharedPointer<ZanScheduledActivity> activity)
        : timers(timers)
        , activity(std::move(activity))
        , schedule(this->activity->scheduleShared().staticCast<ZanPeriodicSchedule>())
        , daily(isDaily(*schedule))
    {}
    void cancelled() override { timers->cancelled(this); }

    ZanSharedTimers* const timers;
    const QSharedPointer<ZanScheduledActivity> activity;
    const QSharedPointer<ZanPeriodicSchedule> schedule;
    const bool daily;
    State state = Starting;
    qint64 since = 0;             // when the current wait or run began, ms since the epoch (for the status)
    std::atomic<quint64> runs{0}; // runs begun (for the status)
    std::atomic<quint64> failures{0}; // runs that threw
    int slot = -1;                    // in the heap
    Clock::time_point due;
    qint64 moment = 0; // a daily wait's moment (ms since the epoch), which the clock must show
    Entry* previous = nullptr;
    Entry* next = nullptr;
};

namespace {

// One of the shared timers' workers: holds them only until its loop starts, so the pool's
// later deletion of the thread object is not what lets them go.
class TimersThread : public QThread
{
public:
    TimersThread(QSharedPointer<ZanSharedTimers> timers, const QString& name)
        : timers(std::move(timers))
    {
        setObjectName(name);
        // Runs activities: a local event loop there works, without a main context of its own.
        setEventDispatcher(new ZanLightDispatcher);
        // The pool deletes it through the event loop of the thread it lives in: the main
        // thread's, not that of whichever thread happened to schedule first.
        if (QCoreApplication* const application = QCoreApplication::instance())
            moveToThread(application->thread());
    }
    ~TimersThread() override
    {
        if (!isRunning() && !isFinished())
            delete eventDispatcher();
    }
    Q_DISABLE_COPY(TimersThread)

protected:
    void run() override
    {
        const QSharedPointer<ZanSharedTimers> kept = std::move(timers);
        kept->workerLoop();
    }

private:
    QSharedPointer<ZanSharedTimers> timers;
};

} // namespace

QSharedPointer<ZanSharedTimers> ZanSharedTimers::start(const QSharedPointer<ZanThreadPool>& threads,
                                                       int workers)
{
    if (!threads || workers <= 0)
        return nullptr;
    QSharedPointer<ZanSharedTimers> timers(new ZanSharedTimers);
    timers->threads = threads;
    QList<TimersThread*> made;
    for (int i = 0; i < workers; ++i)
        made.append(new TimersThread(timers, QStringLiteral("ZanSchedulerWorker-%1").arg(i + 1)));
    for (TimersThread* thread : qAsConst(made))
        timers->own.append(thread);
    bool started = true;
    for (TimersThread* thread : qAsConst(made)) {
        if (!started || !threads->poolAndStart(thread, QThread::NormalPriority)) {
            started = false;
            delete thread;
        }
    }
    if (started)
        return timers;
    timers->finish(ULONG_MAX);
    return nullptr;
}

ZanSharedTimers::~ZanSharedTimers()
{
    // Only reached once every thread has ended, which ends every entry first.
    Q_ASSERT(!first && heap.empty() && due.empty() && ended.empty());
}

bool ZanSharedTimers::takes(const ZanScheduledActivity& activity)
{
    const QSharedPointer<ZanSchedule> schedule = activity.scheduleShared();
    if (!schedule)
        return false;
    const ZanSchedule& object = *schedule;
    const std::type_info& type = typeid(object);
    return type == typeid(ZanPeriodicSchedule) || type == typeid(ZanDailySchedule);
}

bool ZanSharedTimers::schedule(const QSharedPointer<ZanScheduledActivity>& activity)
{
    auto* entry = new Entry(this, activity);
    ZanPeriodicSchedule* const schedule = entry->schedule.data();
    if (nextWait(entry, &entry->due, &entry->moment)) {
        ZanPeriodicSchedulePrivate::listen(schedule, entry);
        {
            // A cancel made before this point is pending and taken here; one made after finds
            // the entry waiting.
            std::lock_guard<std::mutex> lock(mutex);
            if (!finishing && !ZanPeriodicSchedulePrivate::takeCancel(schedule)) {
                entry->next = first;
                if (first)
                    first->previous = entry;
                first = entry;
                ++held;
                entry->state = Entry::Waiting;
                entry->since = QDateTime::currentMSecsSinceEpoch();
                push(entry);
                return true;
            }
        }
        ZanPeriodicSchedulePrivate::unlisten(schedule, entry);
    }
    delete entry;
    return false;
}

QList<QSharedPointer<ZanScheduledActivity>> ZanSharedTimers::activities() const
{
    QList<QSharedPointer<ZanScheduledActivity>> list;
    std::lock_guard<std::mutex> lock(mutex);
    list.reserve(held);
    for (const Entry* entry = first; entry; entry = entry->next)
        list.append(entry->activity);
    return list;
}

QList<ZanSharedTimers::Snapshot> ZanSharedTimers::snapshots() const
{
    QList<Snapshot> list;
    std::lock_guard<std::mutex> lock(mutex);
    list.reserve(held);
    for (const Entry* entry = first; entry; entry = entry->next) {
        if (entry->state == Entry::Ended || entry->state == Entry::DueCancelled)
            continue;
        const bool running = entry->state == Entry::Running;
        const bool waiting = entry->state == Entry::Waiting || entry->state == Entry::Due;
        list.append({reinterpret_cast<quintptr>(entry), entry->activity, running, waiting, entry->since,
                     entry->runs.load(std::memory_order_relaxed),
                     entry->failures.load(std::memory_order_relaxed)});
    }
    return list;
}

QJsonArray ZanSharedTimers::printd() const
{
    QList<QPair<quintptr, QSharedPointer<ZanScheduledActivity>>> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.reserve(held);
        for (const Entry* entry = first; entry; entry = entry->next)
            list.append(qMakePair(reinterpret_cast<quintptr>(entry), entry->activity));
    }
    // Names are the activities' own code: asked for outside the lock.
    QJsonArray array;
    for (const auto& item : qAsConst(list))
        array.append(QJsonObject{
            {QStringLiteral("Thread"), QString::number(item.first, 16)},
            {QStringLiteral("Name"), QString(QStringLiteral("ZanSchedulerThread-") + item.second->name())}});
    return array;
}

bool ZanSharedTimers::waitEmpty(const QDeadlineTimer& deadline, QStringList* running)
{
    QList<QSharedPointer<ZanScheduledActivity>> late;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto empty = [this] { return held == 0 && ended.empty() && reaping == 0; };
        if (deadline.isForever())
            emptyWake.wait(lock, empty);
        else if (emptyWake.wait_until(lock, Clock::now() + deadline.remainingTimeAsDuration(), empty))
            return true;
        if (empty())
            return true;
        for (const Entry* entry = first; entry; entry = entry->next) {
            if (entry->state == Entry::Running)
                late.append(entry->activity);
        }
    }
    for (const auto& activity : qAsConst(late)) {
        if (running)
            running->append(activity->name());
    }
    return false;
}

void ZanSharedTimers::finish(unsigned long msecs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
        while (!heap.empty())
            end(heap.back());
        for (Entry* entry : due)
            end(entry);
        due.clear();
        wake.notify_all();
        timeWake.notify_all();
    }
    if (!onOwnThread())
        threads->waitAllOrAbandon(msecs);
}

bool ZanSharedTimers::onOwnThread() const
{
    return own.contains(QThread::currentThread());
}

void ZanSharedTimers::workerLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!ended.empty() && (finishing || Clock::now() >= reapAt)) {
            reap(lock);
        } else if (!due.empty()) {
            runDue(lock);
        } else if (finishing) {
            if (held == 0 && reaping == 0 && ended.empty())
                return;
            wake.wait(lock);
        } else if (!timing) {
            keepTime(lock);
        } else if (!backing && !heap.empty()) {
            backUp(lock);
        } else {
            wake.wait(lock);
        }
    }
}

void ZanSharedTimers::keepTime(std::unique_lock<std::mutex>& lock)
{
    // One idle worker at a time keeps the time: it waits for the earliest moment itself and
    // runs the first run due, so a run costs one wake-up, as on a thread of its own. It also
    // lets go of ended activities, a moment after the first of them ended, so that a cancel
    // of many costs a wake-up for each batch, not for each one.
    timing = true;
    fireDue(Clock::now());
    if (due.empty()) {
        Clock::time_point until = heap.empty() ? Clock::time_point::max() : heap.front()->due;
        if (!ended.empty())
            until = std::min(until, reapAt);
        if (until == Clock::time_point::max())
            timeWake.wait(lock);
        else
            timeWake.wait_until(lock, until);
    }
    timing = false;
    // Another idle worker keeps the time while this one runs or lets go.
    if (!due.empty() || !ended.empty())
        wake.notify_one();
}

void ZanSharedTimers::backUp(std::unique_lock<std::mutex>& lock)
{
    // Should the worker keeping the time be held up (the machine is busy, it got no processor
    // when its wait ended), a second idle worker makes the runs a while overdue. Its deadline is
    // always that while ahead, so it wakes at most once in that while.
    constexpr auto Overdue = std::chrono::milliseconds(1);
    backing = true;
    wake.wait_until(lock, heap.front()->due + Overdue);
    backing = false;
    const Clock::time_point now = Clock::now();
    if (!heap.empty() && heap.front()->due + Overdue <= now)
        fireDue(now);
}

void ZanSharedTimers::fireDue(Clock::time_point now)
{
    while (!heap.empty() && heap.front()->due <= now) {
        Entry* const entry = popTop();
        // A timed wait may end before the local clock shows a daily moment (the clock was set
        // back, or it drifts against the steady one): wait again for what is left.
        if (entry->moment) {
            const qint64 left = entry->moment - QDateTime::currentMSecsSinceEpoch();
            if (left > 0) {
                entry->due = now + std::chrono::milliseconds(left);
                push(entry);
                continue;
            }
        }
        if (ZanPeriodicSchedulePrivate::takeCancel(entry->schedule.data())) {
            end(entry);
            continue;
        }
        entry->state = Entry::Due;
        due.push_back(entry);
    }
}

void ZanSharedTimers::runDue(std::unique_lock<std::mutex>& lock)
{
    Entry* const entry = due.front();
    due.pop_front();
    // More due at once: one more worker for them.
    if (!due.empty())
        wake.notify_one();
    if (entry->state == Entry::DueCancelled) {
        end(entry);
        return;
    }
    entry->state = Entry::Running;
    entry->since = QDateTime::currentMSecsSinceEpoch();
    lock.unlock();
    // The next wait starts when the run has returned, as on a thread of its own.
    const bool again = runOnce(entry) && nextWait(entry, &entry->due, &entry->moment);
    lock.lock();
    if (!again || finishing || ZanPeriodicSchedulePrivate::takeCancel(entry->schedule.data())) {
        end(entry);
        return;
    }
    entry->state = Entry::Waiting;
    entry->since = QDateTime::currentMSecsSinceEpoch();
    push(entry);
}

bool ZanSharedTimers::runOnce(Entry* entry)
{
    // The activity is the plug-in's code: when its run throws, that ends the activity (as a
    // false would), not the host; it is reported in one line with the activity's name.
    bool again = false;
    QString thrown;
    entry->runs.fetch_add(1, std::memory_order_relaxed);
    const bool returned = zanCaught([entry, &again] { again = entry->activity->run(); }, thrown);
    if (!returned)
        entry->failures.fetch_add(1, std::memory_order_relaxed);
    if (!returned)
        qWarning("scheduled activity %s %s; it is not run again", qUtf8Printable(entry->activity->name()),
                 qUtf8Printable(thrown));
    // What the run left for this thread's event loop (deferred deletions among them) is done
    // now, as a thread of its own would do when it ends.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return again;
}

bool ZanSharedTimers::nextWait(Entry* entry, Clock::time_point* due, qint64* moment) const
{
    if (!entry->daily) {
        const int period = entry->schedule->periodMs();
        *due = Clock::now() + std::chrono::milliseconds(period);
        *moment = 0;
        return period > 0;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const Clock::time_point steadyNow = Clock::now();
    const QDateTime next = static_cast<const ZanDailySchedule*>(entry->schedule.data())->nextMoment(now);
    if (!next.isValid())
        return false;
    *due = steadyNow + std::chrono::milliseconds(now.msecsTo(next));
    *moment = next.toMSecsSinceEpoch();
    return true;
}

void ZanSharedTimers::cancelled(Entry* entry)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Starting or running: the cancel stays pending, for the wait that comes next.
    if (entry->state != Entry::Waiting && entry->state != Entry::Due)
        return;
    // Another wait on the same schedule may have taken it already.
    if (!ZanPeriodicSchedulePrivate::takeCancel(entry->schedule.data()))
        return;
    if (entry->state == Entry::Due)
        entry->state = Entry::DueCancelled;
    else
        end(entry);
}

void ZanSharedTimers::end(Entry* entry)
{
    if (entry->slot >= 0)
        remove(entry);
    entry->state = Entry::Ended;
    (entry->previous ? entry->previous->next : first) = entry->next;
    if (entry->next)
        entry->next->previous = entry->previous;
    entry->previous = entry->next = nullptr;
    --held;
    ended.push_back(entry);
    if (ended.size() == 1) {
        reapAt = Clock::now() + std::chrono::milliseconds(1);
        timeWake.notify_one();
    }
}

void ZanSharedTimers::reap(std::unique_lock<std::mutex>& lock)
{
    std::vector<Entry*> gone;
    gone.swap(ended);
    ++reaping;
    lock.unlock();
    // Letting go of an activity may run its destructor, the plug-in's code: never under the
    // lock, nor inside the cancel that ended it.
    for (Entry* entry : gone) {
        ZanPeriodicSchedulePrivate::unlisten(entry->schedule.data(), entry);
        delete entry;
    }
    lock.lock();
    --reaping;
    if (held == 0 && ended.empty()) {
        emptyWake.notify_all();
        // Workers of finished timers end once nothing is left.
        wake.notify_all();
    }
}

void ZanSharedTimers::push(Entry* entry)
{
    heap.push_back(entry);
    place(entry, int(heap.size()) - 1);
    siftUp(entry->slot);
    // The worker keeping the time waits for an earlier moment now.
    if (entry->slot == 0)
        timeWake.notify_one();
}

ZanSharedTimers::Entry* ZanSharedTimers::popTop()
{
    Entry* const top = heap.front();
    remove(top);
    return top;
}

void ZanSharedTimers::remove(Entry* entry)
{
    const int slot = entry->slot;
    Entry* const last = heap.back();
    heap.pop_back();
    entry->slot = -1;
    if (last == entry)
        return;
    place(last, slot);
    siftUp(slot);
    siftDown(last->slot);
}

void ZanSharedTimers::siftUp(int slot)
{
    Entry* const entry = heap[std::size_t(slot)];
    while (slot > 0) {
        const int parent = (slot - 1) / 2;
        if (!(entry->due < heap[std::size_t(parent)]->due))
            break;
        place(heap[std::size_t(parent)], slot);
        slot = parent;
    }
    place(entry, slot);
}

void ZanSharedTimers::siftDown(int slot)
{
    const int size = int(heap.size());
    Entry* const entry = heap[std::size_t(slot)];
    for (;;) {
        int child = 2 * slot + 1;
        if (child >= size)
            break;
        if (child + 1 < size && heap[std::size_t(child) + 1]->due < heap[std::size_t(child)]->due)
            ++child;
        if (!(heap[std::size_t(child)]->due < entry->due))
            break;
        place(heap[std::size_t(child)], slot);
        slot = child;
    }
    place(entry, slot);
}

void ZanSharedTimers::place(Entry* entry, int slot)
{
    heap[std::size_t(slot)] = entry;
    entry->slot = slot;
}
