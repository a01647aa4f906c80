// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

/*
 * The signals a running host answers, turned into Qt signals on the event loop of the
 * thread that made this object: SIGINT and SIGTERM ask it to stop, SIGHUP to reload its
 * configuration. SIGUSR1 and SIGUSR2 are ignored from the moment it is made, so neither
 * ends the host.
 *
 * The handler only writes the signal's number into a socket pair that the event loop reads,
 * the one thing a handler may safely do.
 *
 * Ownership: one per process (the handler writes into the pair of the last one made); owns
 * the pair. Thread-safety: used on the thread that made it; the handler runs on any.
 */
class HostSignals : public QObject
{
    Q_OBJECT

public:
    explicit HostSignals(QObject* parent = nullptr);
    /// Puts the default handlers back and closes the pair.
    ~HostSignals() override;

    /// Installs the handlers; false (with errno set) when the socket pair cannot be made.
    bool watch();

Q_SIGNALS:
    /// SIGINT or SIGTERM came.
    void stopRequested();
    /// SIGHUP came.
    void reloadRequested();

private:
    void readSignals();

    int pair[2] = {-1, -1};
    QSocketNotifier* notifier = nullptr;
};
