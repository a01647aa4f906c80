// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanStatus.h>
#include <zanbase/ZanThreadPoolSet.h>

/**
 * The default scheduler: runs every scheduled activity on a thread of its own in the thread
 * pool "Pool-ZanSchedulerThread" of the wired thread pool set. The thread alternates the
 * activity's wait() and run() until one of them returns false; cancel the activity to stop it.
 * The scheduler keeps neither the threads nor the activities (on the shared timers below, these
 * hold an activity until it ends, as its thread would).
 * A wait() or run() that throws ends its activity too: the exception is caught on the thread
 * and reported as a Qt warning naming the activity, and the host goes on.
 *
 * Shared timers: with the key "workers" of the configuration section "scheduler" (a whole
 * number from 1 to 1024) an activity whose schedule is exactly a ZanPeriodicSchedule or a
 * ZanDailySchedule gets no thread: the next moments of all of them are kept in order and
 * their runs made by that many workers (threads of the pool "Pool-ZanSchedulerTimers",
 * started on first use), one of which, while idle, waits for the earliest moment. The
 * schedule's own rule, cancels and clock handling apply as on a thread of its own, and each
 * activity still runs one run at a time, its next wait starting when its run returns; the
 * activity's own class is asked only for run(), so an override of wait() in it is not
 * called. The workers bound how many runs go on at once. An activity on any other schedule
 * keeps a thread of its own. "/printd" lists the shared ones after the pool's threads, named
 * as their threads would be ("Thread" is then the address of the activity's entry);
 * "/shutdown" and the stop below wait for them as for threads, and a worker still in a run
 * when the stop gives up is left to end after it.
 *
 * Stopping: releasing the scheduler stops its activities and waits for them, so one call
 * stops a host safely: ZanDefaultEmitter::shutdown(), which releases the newest service
 * first, the scheduler (made last) before the bus, pools and logger its activities use. When
 * the last scheduler wired to a thread pool set is released (the emitter's shutdown, or the
 * destruction of a scheduler never bound), every activity in the pool is cancelled and the
 * release waits until their threads have ended: a run in progress is finished, not cut short.
 * A scheduler replaced by a newer one (hot swap) stops nothing; the newer one stops the older
 * one's activities when it goes. An activity that does not end within the grace period
 * (5000 ms; the key "stop-grace" of the configuration section "scheduler", in milliseconds,
 * 0 or more) is given up: the release logs a warning naming it ("stop gave up after N ms on
 * the activity NAME, still running") and goes on; its thread leaves the pool and goes on
 * until the activity returns. Released from one of its own activities, the scheduler cancels
 * them all and waits for none.
 *
 * It answers bus requests at "//ZanScheduler": "/printd" fills the reply's member
 * "ZanScheduler" with its address and the pool's threads; "/shutdown" retires it as a
 * service: its ZanScheduler delegate is redirected to nothing (schedule() answers false from
 * then on), its owner is released, and the request waits at most 100 ms for the pool to
 * become empty, answering whether it did. It cancels no activity: those go on until they
 * end, or until the host stops, which stops them as above (the delegate keeps the duty to
 * stop them, not the retired scheduler).
 *
 * Ownership: created without parent. On the first non-null zanEmitter write it makes a shared
 * owner of itself, subscribes a weak pointer from it on the wired bus and binds a
 * ZanSchedulerDelegate whose pointer counts apart and holds that owner: when the delegate
 * lets go the scheduler is released (above), even while the bus still holds it for a call.
 * The wired services are not owned. A scheduler is never scheduled null activities:
 * schedule() refuses them with false.
 *
 * Thread-safety: schedule() and invoked() may be called from any thread and take no lock of
 * their own. The properties are written while the scheduler is wired, before other threads
 * use it; their accessors take no lock. invoked() expects its caller to hold a strong pointer
 * to the scheduler for the whole call, as the bus does. The release happens once, on the
 * thread that lets go of the delegate's pointer last.
 */
class ZANBASE_EXPORT ZanDefaultScheduler : public QObject,
                                           public ZanScheduler,
                                           public ZanDbusSubscriber,
                                           public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanScheduler ZanStatus)
    Q_PROPERTY(ZanConfig* zanConfig READ getSetZanConfig WRITE getSetZanConfig)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet READ getSetZanPoolSet WRITE getSetZanPoolSet)
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultScheduler::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultScheduler();
    /** Releases the scheduler (see "Stopping") unless that already happened. */
    ~ZanDefaultScheduler() override;

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

    /**
     * {"activities": the activities of the pool's threads, by when their current wait or run
     * began (those still starting first), each {"name", "schedule", "thread", "state":
     * "starting" | "waiting" | "running", "since", "next-run": for a waiting activity whose
     * schedule can tell (daily, periodic), else null}}. Asking makes the pool when nothing
     * made it yet, as scheduling does.
     */
    QJsonObject status() override;

protected:
    bool schedule0(QSharedPointer<ZanScheduledActivity> activity) override;

    /**
     * The first non-null value is kept for good (its "scheduler" section read once) and
     * returned by every later call.
     */
    ZanConfig* getSetZanConfig(ZanConfig* value = nullptr);
    /**
     * A non-null logger replaces the named logger ("zanscheduler") and is returned; a read
     * gives null.
     */
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /**
     * The first non-null value is kept for good and returned by every later call; from then
     * on the scheduler counts among the live schedulers of that pool set.
     */
    ZanThreadPoolSet* getSetZanPoolSet(ZanThreadPoolSet* value = nullptr);
    /** The first non-null value is kept for good and returned by every later call. */
    ZanDbus* getSetZanDbus(ZanDbus* value = nullptr);
    /**
     * The first non-null emitter is kept, the scheduler subscribes on the bus written before
     * and binds its delegate into the emitter; later writes are ignored. Returns the argument,
     * so a read gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* value = nullptr);

private:
    void release();

    ZanConfig* config = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
    ZanDbus* dbus = nullptr;
    ZanEmitter* emitter = nullptr;
    ZanNamedLogger namedLogger;
    ZanLogger* logger = nullptr;
    // Milliseconds the release waits for running activities before it gives them up.
    unsigned long stopGrace = 5000;
    // Workers of the shared timers ("workers" of "scheduler"); 0: a thread for each activity.
    int workers = 0;
    bool released = false;
};
