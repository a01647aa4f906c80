// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanClusterActivity.h>

#include <QSemaphore>
#include <QSharedPointer>

// The schedule of a cluster activity: the grid of due times of its work's schedule, waited for
// on the system clock. Its class is none of the library's own, so the shared timers leave it a
// thread of its own, whose wait this is.
// Ownership: shares the work's schedule. Thread-safety: wait() and `due` belong to the waiting
// thread (the one that then runs the activity); cancel() may be called from any thread.
class ZanClusterGrid : public ZanSchedule
{
public:
    explicit ZanClusterGrid(QSharedPointer<ZanSchedule> work);
    ~ZanClusterGrid() override;

    QString name() const override;
    bool wait() override;
    void cancel() override;

    qint64 nextDue(qint64 nowMs) const;

    // The due time the last wait ended at.
    qint64 due = 0;

private:
    const QSharedPointer<ZanSchedule> work;
    QSemaphore cancels;
    Q_DISABLE_COPY(ZanClusterGrid)
};

// The state of a cluster activity beyond its schedule; touched only by the thread that runs it.
class ZanClusterActivityPrivate
{
public:
    enum Claim
    {
        Ours,
        Theirs,
        Alone,
    };

    Claim claim(qint64 due, QString* why) const;
    bool runWork(qint64 due);
    void sayAlone(bool nowAlone, const QString& why);

    QSharedPointer<ZanScheduledActivity> work;
    ZanDbus* dbus = nullptr;
    ZanClusterActivity::WhenAlone whenAlone = ZanClusterActivity::RunAlone;
    bool repeat = true;
    QString name;
    ZanClusterGrid* grid = nullptr;
    QString activityName;
    bool alone = false;
};
