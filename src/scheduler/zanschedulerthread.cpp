#include "zanschedulerthread_p.h"

#include "../core/zancaught_p.h"

#include <QStringBuilder>

namespace {
const char ThreadPrefix[] = "ZanSchedulerThread-";
} // namespace

ZanSchedulerThread::ZanSchedulerThread(QSharedPointer<ZanScheduledActivity> activity, QObject* parent)
    : QThread(parent)
    , activity(std::move(activity))
{
    setObjectName(QLatin1String(ThreadPrefix) % (this->activity ? this->activity->name() : QString()));
}

ZanSchedulerThread::~ZanSchedulerThread() = default;

void ZanSchedulerThread::run()
{
    // The first run comes only after a first wait; interruption requests are not looked at,
    // the activity ends the loop (a cancel makes its wait return false). The activity is the
    // plug-in's code: when its wait or run throws, that ends the activity (as a false would),
    // not the host; it is reported in one line with the activity's name.
    QString thrown;
    const bool ended = zanCaught(
        [this] {
            if (!activity || !activity->wait())
                return;
            while (activity->run() && activity->wait()) {
            }
        },
        thrown);
    if (!ended)
        qWarning("scheduled activity %s %s; it is not run again",
                 qUtf8Printable(objectName().mid(int(qstrlen(ThreadPrefix)))), qUtf8Printable(thrown));
}
