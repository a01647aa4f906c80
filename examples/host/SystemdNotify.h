// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

/*
 * The host's side of systemd's notification protocol: "READY=1" once it serves, "STATUS="
 * lines for `systemctl status`, "WATCHDOG=1" pings, "STOPPING=1" when it begins to stop and
 * "RELOADING=1" then "READY=1" around a reload. It speaks through libsystemd's sd_notify()
 * when the build found libsystemd; without it, and when systemd did not start the host (no
 * NOTIFY_SOCKET), every call does nothing.
 *
 * The pings come from a timer on the event loop of the thread that made this object, at
 * half the interval systemd asks for in WATCHDOG_USEC: an event loop that is stuck sends no
 * more, and systemd restarts the host. The status line is asked of `status` when the host
 * becomes ready and every statusIntervalMs after that.
 *
 * Ownership: owns its timers; `status` is called on this object's thread and what it refers
 * to must outlive this object. Thread-safety: used on the thread that made it only.
 */
class SystemdNotify : public QObject
{
    Q_OBJECT

public:
    static constexpr int statusIntervalMs = 10000;

    explicit SystemdNotify(std::function<QString()> status, QObject* parent = nullptr);

    /// Whether this host tells systemd anything: built with libsystemd and started with a
    /// notification socket.
    static bool enabled();
    /// Tells systemd the host serves, with its status line; starts the watchdog pings when
    /// systemd asked for them.
    void ready();
    /// Tells systemd the host begins to stop; the pings end.
    void stopping();
    /// Tells systemd a reload began; ready() tells it is over.
    void reloading();

private:
    void send(const QByteArray& state);
    void sendStatus();

    const std::function<QString()> status;
    QTimer watchdog;
    QTimer statusTimer;
};
