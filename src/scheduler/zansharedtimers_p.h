// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanScheduledActivity.h>
#include <zanbase/ZanThreadPool.h>

#include <QJsonArray>
#include <QList>
#include <QSharedPointer>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

class ZanPeriodicSchedule;
class QDeadlineTimer;

// Runs many activities on few threads: a binary heap keeps the next due time of every waiting
// activity, and a pool of workers runs the due runs. One idle worker at a time keeps the time
// (waits for the heap's earliest moment, then runs the first due run itself and lets another
// idle worker keep the time), so a run costs one wake-up, as on a thread of its own, where a
// timer thread handing runs to workers would cost two. The waits of
// the library's own schedules (periodic and daily) are kept here instead of a thread blocked in
// wait() each: the heap holds the moment the schedule's wait would return true, the schedule
// tells of each cancel (ZanCancelListener), and a run's next wait starts when the run returns,
// so each activity still runs one run at a time, in its own order, a period after its last run
// ended. A daily moment is run only once the local clock shows it, as the schedule's own wait.
//
// Ownership: shared by the scheduler's table of pool sets and by its own threads, which are
// pooled in the thread pool it was started with (the pool deletes them once ended), so it stays
// until its last thread has ended, also when stopped from one of them. It holds each activity
// (and its schedule) from schedule() until the activity ends, and lets go of it on a worker,
// never in a cancel.
// Thread-safety: every member may be called from any thread; `mutex` guards the heap, the
// queue of due runs and the entries' states, and is never held while an activity's code runs.
class ZanSharedTimers
{
public:
    // Starts `workers` workers in `threads`; null when one cannot be started.
    static QSharedPointer<ZanSharedTimers> start(const QSharedPointer<ZanThreadPool>& threads, int workers);
    ~ZanSharedTimers();
    Q_DISABLE_COPY(ZanSharedTimers)

    // Whether the activity's waits can be kept here: its schedule is exactly one of the
    // library's own, so its wait() is known (a subclass may wait as it likes).
    static bool takes(const ZanScheduledActivity& activity);
    // Starts the activity's first wait; false when it never runs (its first wait would return
    // false at once: no period, a cancel pending) or once finish() has been called.
    bool schedule(const QSharedPointer<ZanScheduledActivity>& activity);

    // The activities held now.
    QList<QSharedPointer<ZanScheduledActivity>> activities() const;
    // What each activity held does now, for the scheduler's status: running a run, waiting for
    // its next one (or due), or neither (not started yet), since when, and its runs so far.
    struct Snapshot
    {
        quintptr entry;
        QSharedPointer<ZanScheduledActivity> activity;
        bool running;
        bool waiting;
        qint64 since;
        quint64 runs;
        quint64 failures;
    };
    QList<Snapshot> snapshots() const;
    // One object per activity held, as a thread pool lists its threads: "Thread" (the address
    // of the activity's entry here) and "Name" ("ZanSchedulerThread-" + its name).
    QJsonArray printd() const;
    // True once no activity is held (or within the deadline); the names of those in a run
    // still are in `running` otherwise.
    bool waitEmpty(const QDeadlineTimer& deadline, QStringList* running = nullptr);
    // Ends every activity still held at its next chance (a run under way is finished) and lets
    // the threads end once no activity is left; then waits for them at most `msecs`.
    void finish(unsigned long msecs);
    // Whether the calling thread is one of the workers.
    bool onOwnThread() const;
    // What each worker thread runs, until the timers are finished and hold nothing.
    void workerLoop();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry;
    ZanSharedTimers() = default;

    void keepTime(std::unique_lock<std::mutex>& lock);
    void backUp(std::unique_lock<std::mutex>& lock);
    void runDue(std::unique_lock<std::mutex>& lock);
    bool runOnce(Entry* entry);
    bool nextWait(Entry* entry, Clock::time_point* due, qint64* moment) const;
    void cancelled(Entry* entry);
    void fireDue(Clock::time_point now);
    void reap(std::unique_lock<std::mutex>& lock);
    void end(Entry* entry);
    void push(Entry* entry);
    Entry* popTop();
    void remove(Entry* entry);
    void siftUp(int slot);
    void siftDown(int slot);
    void place(Entry* entry, int slot);

    mutable std::mutex mutex;
    std::condition_variable wake;     // for idle workers: due runs, ended entries, the end
    std::condition_variable timeWake; // for the worker keeping the time: an earlier moment
    std::condition_variable emptyWake;
    std::vector<Entry*> heap;  // waiting entries, earliest due first
    std::deque<Entry*> due;    // entries whose run is due, for the workers
    std::vector<Entry*> ended; // entries to let go of on a worker
    Entry* first = nullptr;    // every entry held, linked
    int held = 0;              // entries held and not ended
    bool finishing = false;
    bool timing = false;      // an idle worker keeps the time
    bool backing = false;     // another one stands in should that one be held up
    int reaping = 0;          // workers letting go of ended entries
    Clock::time_point reapAt; // when the ended entries are let go of
    QSharedPointer<ZanThreadPool> threads;
    QList<QThread*> own; // written before the threads start, read only after
};
