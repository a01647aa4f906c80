// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanScheduledActivity.h>

#include <QUrl>

class ZanDbus;

/**
 * An activity that invokes a bus URL, with a null request and a null reply, on every run.
 * With `repeat` true a run returns what the bus returned, so the activity goes on for as long
 * as every invocation succeeds; with `repeat` false it invokes once and ends. A null bus makes
 * every run return false.
 *
 * Ownership: shares its schedule (copies share it too); the bus is not owned and must outlive
 * the activity's runs (normally it is the bus delegate, which lives as long as its emitter).
 * Thread-safety: run() calls the bus on the calling thread (the scheduler thread), so a
 * directed subscriber runs on that thread.
 */
class ZANBASE_EXPORT ZanDbusActivity : public ZanScheduledActivity
{
public:
    /**
     * Invokes @p url on @p dbus (not owned) at the moments of @p schedule; once, or for as long
     * as the bus answers true when @p repeat.
     */
    ZanDbusActivity(QSharedPointer<ZanSchedule> schedule, ZanDbus* dbus, const QUrl& url, bool repeat);
    /** Shares @p other's schedule; same bus, URL and repeat. */
    ZanDbusActivity(const ZanDbusActivity& other);
    /** Shares @p other's schedule; same bus, URL and repeat. */
    ZanDbusActivity& operator=(const ZanDbusActivity& other);
    ~ZanDbusActivity() override;

    /** "ZanDbusActivity(<url>, <schedule's name>)". */
    QString name() const override;
    /** Invokes the URL; with `repeat` the bus's answer, otherwise false (once is enough). */
    bool run() override;

protected:
    ZanDbus* dbus; ///< The bus invoked (not owned; may be null).
    QUrl url;      ///< The URL invoked.
    bool repeat;   ///< Whether the activity goes on while the bus answers true.
};
