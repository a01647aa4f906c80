// SPDX-License-Identifier: MIT
#include <zanbase/ZanDbusActivity.h>

#include <zanbase/ZanDbus.h>

ZanDbusActivity::ZanDbusActivity(QSharedPointer<ZanSchedule> schedule, ZanDbus* dbus, const QUrl& url,
                                 bool repeat)
    : ZanScheduledActivity(std::move(schedule))
    , dbus(dbus)
    , url(url)
    , repeat(repeat)
{}

ZanDbusActivity::ZanDbusActivity(const ZanDbusActivity& other) = default;

ZanDbusActivity& ZanDbusActivity::operator=(const ZanDbusActivity& other) = default;

ZanDbusActivity::~ZanDbusActivity() = default;

QString ZanDbusActivity::name() const
{
    // The name shows in thread names and status reports, so a password in the URL is left out.
    return QStringLiteral("ZanDbusActivity(%1, %2)")
        .arg(url.toString(QUrl::RemovePassword), ZanScheduledActivity::name());
}

bool ZanDbusActivity::run()
{
    if (!dbus)
        return false;
    const bool invoked = ZanDbus::invoke(dbus, url, nullptr, nullptr);
    return repeat && invoked;
}
