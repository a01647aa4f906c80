// SPDX-License-Identifier: MIT
#include "HostSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end of the pair, or -1 while nothing is watched. It is a global because a signal
// handler receives only a number, no object.
int signalWriter = -1;

void onSignal(int number)
{
    // The interrupted code may be between a failed call and its look at errno, which write() could
    // overwrite.
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t n = ::write(signalWriter, &byte, 1);
    errno = saved;
}

void handle(int number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

} // namespace

HostSignals::HostSignals(QObject* parent)
    : QObject(parent)
{
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
}

HostSignals::~HostSignals()
{
    if (pair[0] < 0)
        return;
    // The default actions return before the descriptors close, so onSignal no longer runs for a
    // later signal once its pair is gone.
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        handle(number, SIG_DFL);
    signalWriter = -1;
    delete notifier;
    ::close(pair[0]);
    ::close(pair[1]);
}

bool HostSignals::watch()
{
    if (pair[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // Set before the handlers are installed, so that the first signal already finds a descriptor
    // to write to.
    signalWriter = pair[1];
    notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &HostSignals::readSignals);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        handle(number, onSignal);
    return true;
}

void HostSignals::readSignals()
{
    // Each byte is one signal. Bytes beyond 64 stay in the socket and activate the notifier again;
    // a failed read gives -1 and emits nothing.
    char numbers[64];
    const ssize_t n = ::read(pair[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < n; ++i) {
        if (numbers[i] == SIGHUP)
            Q_EMIT reloadRequested();
        else
            Q_EMIT stopRequested();
    }
}
