// SPDX-License-Identifier: MIT
#include "zanlightdispatcher_p.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A steady clock, so changing the system time neither delays timers nor fires them early.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

short pollEvents(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return POLLIN;
    case QSocketNotifier::Write:
        return POLLOUT;
    case QSocketNotifier::Exception:
        break;
    }
    return POLLPRI;
}

} // namespace

ZanLightDispatcher::ZanLightDispatcher() = default;

ZanLightDispatcher::~ZanLightDispatcher()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// One pass sends posted events, then due timers. If a timer fired or waiting was not asked for, it
// returns without blocking; otherwise it blocks until the next timer, a ready socket or a wake-up,
// and then serves posted events and timers once more.
bool ZanLightDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Cleared before the posted events are sent: a wake-up that arrives during this pass sets
        // its flag again and makes block() return at once. Clearing later would lose it.
        wakeUpAsked = false;
        interruptAsked = false;
    }
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();
    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers) && !notifiers.isEmpty();
    bool handled = fireTimers();
    if (handled || !(flags & QEventLoop::WaitForMoreEvents)) {
        // A look at the sockets without waiting.
        if (sockets && !handled) {
            handled = block(true, 0);
            if (handled)
                QCoreApplication::sendPostedEvents();
        }
        return handled;
    }
    Q_EMIT aboutToBlock();
    block(sockets, untilNextTimer());
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();
    fireTimers();
    return true;
}

// Without sockets it sleeps on the condition variable and needs no descriptor; with them it sleeps
// in poll(), which only the wake-up descriptor can end early. wake() therefore signals both.
bool ZanLightDispatcher::block(bool sockets, int timeout)
{
    if (!sockets) {
        std::unique_lock<std::mutex> locker(mutex);
        // Tested before sleeping as well as after each wake, so a request made earlier in the pass
        // ends the wait at once and a spurious wake does not.
        const auto asked = [this] { return wakeUpAsked || interruptAsked; };
        if (timeout < 0)
            woken.wait(locker, asked);
        else
            woken.wait_for(locker, std::chrono::milliseconds(timeout), asked);
        return false;
    }
    {
        // Asked before the poll: the wake-up descriptor may not have been written for it.
        std::lock_guard<std::mutex> locker(mutex);
        // A request made before the descriptor existed left only its flag. One made after this
        // lock is released writes the descriptor, so none falls between the check and the poll.
        if (timeout != 0 && (wakeUpAsked || interruptAsked))
            timeout = 0;
    }
    // The notifiers as they are now: one may be disabled (or deleted) by the activation of
    // another, so each is looked up again before it is activated.
    const QList<QSocketNotifier*> polled = notifiers;
    QVarLengthArray<pollfd, 8> fds;
    // The wake-up descriptor takes index 0, so the notifier of fds[i] is polled[i - 1].
    fds.append({wakeFd, POLLIN, 0});
    for (QSocketNotifier* notifier : polled)
        fds.append({int(notifier->socket()), pollEvents(notifier->type()), 0});
    int ready;
    do
        ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (fds[0].revents) {
        eventfd_t drained;
        // Reading resets the counter to zero however many wake-ups were written; left unread, it
        // would make every later poll() return at once.
        eventfd_read(wakeFd, &drained);
    }
    bool activated = false;
    for (int i = 1; i < fds.size(); ++i) {
        QSocketNotifier* notifier = polled.at(i - 1);
        // poll() also reports errors and hang-ups that were not asked for, so these activate the
        // notifier too.
        if (!fds[i].revents || !notifiers.contains(notifier))
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        activated = true;
    }
    return activated;
}

void ZanLightDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    if (notifiers.contains(notifier))
        return;
    if (wakeFd < 0) {
        // Made once and kept until the destructor, even when the last notifier goes. Being
        // non-blocking, it never holds up a wake() or the drain in block().
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            qWarning("ZanLightDispatcher: no wake-up descriptor (%s); socket %d is not watched",
                     strerror(errno), int(notifier->socket()));
            return;
        }
        // wake() reads wakeFd on other threads, so the write needs the lock; this thread, the only
        // writer, reads it without.
        std::lock_guard<std::mutex> locker(mutex);
        wakeFd = fd;
    }
    notifiers.append(notifier);
}

void ZanLightDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    notifiers.removeOne(notifier);
}

void ZanLightDispatcher::registerTimer(int timerId, Interval interval, Qt::TimerType timerType,
                                       QObject* object)
{
    // The first event is due one whole interval from now. The timer type is only kept for
    // registeredTimers() and does not affect when the timer fires.
    timers.append({timerId, interval, timerType, object, nowMs() + interval, false});
}

bool ZanLightDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(timers.begin(), timers.end(),
                                 [timerId](const Timer& timer) { return timer.id == timerId; });
    if (it == timers.end())
        return false;
    timers.erase(it);
    return true;
}

bool ZanLightDispatcher::unregisterTimers(QObject* object)
{
    const auto it = std::remove_if(timers.begin(), timers.end(),
                                   [object](const Timer& timer) { return timer.object == object; });
    const bool any = it != timers.end();
    timers.erase(it, timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> ZanLightDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> found;
    for (const Timer& timer : timers) {
        if (timer.object == object)
            found.append(TimerInfo(timer.id, int(timer.interval), timer.type));
    }
    return found;
}

// An overdue timer gives 0, an unknown id -1.
int ZanLightDispatcher::remainingTime(int timerId)
{
    for (const Timer& timer : timers) {
        if (timer.id == timerId)
            return int(std::max<qint64>(0, timer.due - nowMs()));
    }
    return -1;
}

void ZanLightDispatcher::wakeUp()
{
    wake(&wakeUpAsked);
}

void ZanLightDispatcher::interrupt()
{
    wake(&interruptAsked);
}

void ZanLightDispatcher::wake(bool* asked)
{
    // Setting the flag under the lock keeps the request from slipping between a waiter's test of
    // it and its sleep.
    std::lock_guard<std::mutex> locker(mutex);
    *asked = true;
    woken.notify_one();
    if (wakeFd >= 0)
        eventfd_write(wakeFd, 1);
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
bool ZanLightDispatcher::hasPendingEvents()
{
    std::lock_guard<std::mutex> locker(mutex);
    return wakeUpAsked;
}

void ZanLightDispatcher::flush() {}
#endif

// Due ids are collected before any event is sent, because a handler may add or remove timers and
// so invalidate iterators. A timer registered by a handler waits for a later call.
bool ZanLightDispatcher::fireTimers()
{
    if (timers.isEmpty())
        return false;
    const qint64 now = nowMs();
    QVarLengthArray<int, 8> due;
    for (const Timer& timer : qAsConst(timers)) {
        if (!timer.firing && timer.due <= now)
            due.append(timer.id);
    }
    for (int id : due) {
        // An earlier timer's event may have stopped this one, or deleted its object.
        auto find = [this, id] {
            return std::find_if(timers.begin(), timers.end(),
                                [id](const Timer& timer) { return timer.id == id; });
        };
        auto it = find();
        if (it == timers.end())
            continue;
        // The next one comes a whole interval after this one, or after now when it fell behind.
        it->due += it->interval;
        // With an interval of 100 and a due time of 1000, firing at 1030 gives 1100, which keeps
        // the rhythm; firing at 1250 also gives 1100, already past, so the next is 1350 and the
        // missed moments are dropped.
        if (it->due < now)
            it->due = now + it->interval;
        // A handler may run a local event loop that comes back here; the mark keeps this timer
        // from firing inside its own event.
        it->firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(it->object, &event);
        // Looked up afresh, since the handler may have removed this timer or moved the list's
        // elements.
        it = find();
        if (it != timers.end())
            it->firing = false;
    }
    return !due.isEmpty();
}

int ZanLightDispatcher::untilNextTimer() const
{
    qint64 next = -1;
    const qint64 now = nowMs();
    for (const Timer& timer : timers) {
        // A timer whose event is still being handled cannot fire in a nested loop, so counting it
        // could make that loop spin on a zero wait.
        if (timer.firing)
            continue;
        const qint64 wait = std::max<qint64>(0, timer.due - now);
        // A negative value means no timer counted yet. At 5000, due times of 5200 and 4900 give
        // waits of 200 and 0, so the result is 0.
        next = next < 0 ? wait : std::min(next, wait);
    }
    // The cap fits the wait into poll()'s int; -1 passes through unchanged and means no limit in
    // block().
    return int(std::min<qint64>(next, INT_MAX));
}
