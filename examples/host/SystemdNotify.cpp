// SPDX-License-Identifier: MIT
#include "SystemdNotify.h"

#ifdef ZANHOST_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <cstdint>

SystemdNotify::SystemdNotify(std::function<QString()> status, QObject* parent)
    : QObject(parent)
    , status(std::move(status))
{
    // A ping late by a few milliseconds must still be in time: no coarse timer.
    watchdog.setTimerType(Qt::PreciseTimer);
    connect(&watchdog, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
    statusTimer.setInterval(statusIntervalMs);
    connect(&statusTimer, &QTimer::timeout, this, &SystemdNotify::sendStatus);
}

bool SystemdNotify::enabled()
{
#ifdef ZANHOST_WITH_SYSTEMD
    return qEnvironmentVariableIsSet("NOTIFY_SOCKET");
#else
    return false;
#endif
}

void SystemdNotify::ready()
{
    if (!enabled())
        return;
    send("READY=1\nSTATUS=" + status().toUtf8());
    statusTimer.start();
#ifdef ZANHOST_WITH_SYSTEMD
    // sd_watchdog_enabled() is 0 when the unit has no WatchdogSec= or the pings are meant
    // for another process (WATCHDOG_PID).
    uint64_t usec = 0;
    if (!watchdog.isActive() && sd_watchdog_enabled(0, &usec) > 0) {
        watchdog.start(int(qBound<uint64_t>(1, usec / 2000, INT32_MAX)));
        send("WATCHDOG=1");
    }
#endif
}

void SystemdNotify::stopping()
{
    watchdog.stop();
    statusTimer.stop();
    if (enabled())
        send("STOPPING=1\nSTATUS=stopping");
}

void SystemdNotify::reloading()
{
    if (enabled())
        send("RELOADING=1\nSTATUS=reloading the configuration");
}

void SystemdNotify::sendStatus()
{
    send("STATUS=" + status().toUtf8());
}

void SystemdNotify::send(const QByteArray& state)
{
#ifdef ZANHOST_WITH_SYSTEMD
    // A failure to notify is systemd's to report (a timeout); the host goes on serving.
    sd_notify(0, state.constData());
#else
    Q_UNUSED(state)
#endif
}
