#include <zanbase/ZanDefaultScheduler.h>

#include <zanbase/ZanSchedulerDelegate.h>
#include <zanbase/ZanThreadPool.h>

#include "../core/zanregistration_p.h"
#include "zanschedulerthread_p.h"

#include <QJsonObject>

const char* const ZanDefaultScheduler::TypeName =
    zanRegisterTypeName<ZanDefaultScheduler>("ZanDefaultScheduler*");

namespace {

QString schedulerPoolName()
{
    return QStringLiteral("Pool-ZanSchedulerThread");
}

} // namespace

ZanDefaultScheduler::ZanDefaultScheduler() = default;

ZanDefaultScheduler::~ZanDefaultScheduler() = default;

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
        // nothing of it is touched after the bind but this copy of the pool set.
        ZanThreadPoolSet* const keptPoolSet = poolSet;
        ZanEmitter::bind(emitter,
                         QSharedPointer<ZanDelegate>(new ZanSchedulerDelegate(QSharedPointer<QObject>())));
        const QSharedPointer<ZanThreadPool> pool = ZanThreadPoolSet::find(keptPoolSet, schedulerPoolName());
        return pool ? pool->waitAll(100) : false;
    }
    return false;
}

ZanConfig* ZanDefaultScheduler::getSetZanConfig(ZanConfig* value)
{
    if (value && !config)
        config = value;
    return config;
}

ZanLogger* ZanDefaultScheduler::getSetZanLogger(ZanLogger* logger)
{
    if (!logger)
        return nullptr;
    namedLogger = ZanNamedLogger(logger, QStringLiteral("zanscheduler"));
    return logger;
}

ZanThreadPoolSet* ZanDefaultScheduler::getSetZanPoolSet(ZanThreadPoolSet* value)
{
    if (value && !poolSet)
        poolSet = value;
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
    ZanEmitter::bind(emitter, QSharedPointer<ZanDelegate>(new ZanSchedulerDelegate(self)));
    // From here on the delegate bound for ZanScheduler owns the scheduler.
    return value;
}
