#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanThreadPoolSet.h>

/*
 * The default scheduler: runs every scheduled activity on a thread of its own in the thread
 * pool "Pool-ZanSchedulerThread" of the wired thread pool set. The thread alternates the
 * activity's wait() and run() until one of them returns false; cancel the activity to stop it.
 * A wait() or run() that throws ends its activity too: the exception is caught on the thread
 * and reported as a Qt warning naming the activity, and the host goes on.
 * The scheduler keeps neither the threads nor the activities, and destroying it stops nothing.
 *
 * It answers bus requests at "//ZanScheduler": "/printd" fills the reply's member
 * "ZanScheduler" with its address and the pool's threads; "/shutdown" retires it (its
 * ZanScheduler delegate is redirected to nothing, which releases it) and then waits at most
 * 100 ms for the pool to become empty.
 *
 * Ownership: created without parent. On the first non-null zanEmitter write it makes a shared
 * owner of itself, subscribes a weak pointer from it on the wired bus and binds a
 * ZanSchedulerDelegate sharing that owner; from then on the delegate owns it. The wired
 * services are not owned. A scheduler is never scheduled null activities: schedule() refuses
 * them with false.
 *
 * Thread-safety: schedule() and invoked() may be called from any thread and take no lock of
 * their own. The properties are written while the scheduler is wired, before other threads
 * use it; their accessors take no lock. invoked() expects its caller to hold a strong pointer
 * to the scheduler for the whole call, as the bus does.
 */
class ZANBASE_EXPORT ZanDefaultScheduler : public QObject, public ZanScheduler, public ZanDbusSubscriber
{
    Q_OBJECT
    Q_INTERFACES(ZanScheduler)
    Q_PROPERTY(ZanConfig* zanConfig READ getSetZanConfig WRITE getSetZanConfig)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet READ getSetZanPoolSet WRITE getSetZanPoolSet)
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultScheduler();
    ~ZanDefaultScheduler() override;

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

protected:
    bool schedule0(QSharedPointer<ZanScheduledActivity> activity) override;

    /// The first non-null value is kept for good and returned by every later call.
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);
    /// A non-null logger replaces the named logger ("zanscheduler") and is returned; a read
    /// gives null.
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /// The first non-null value is kept for good and returned by every later call.
    ZanThreadPoolSet* getSetZanPoolSet(ZanThreadPoolSet* poolSet = nullptr);
    /// The first non-null value is kept for good and returned by every later call.
    ZanDbus* getSetZanDbus(ZanDbus* dbus = nullptr);
    /// The first non-null emitter is kept, the scheduler subscribes on the bus written before
    /// and binds its delegate into the emitter; later writes are ignored. Returns the argument,
    /// so a read gives null.
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    ZanConfig* config = nullptr;
    ZanThreadPoolSet* poolSet = nullptr;
    ZanDbus* dbus = nullptr;
    ZanEmitter* emitter = nullptr;
    ZanNamedLogger namedLogger;
};
