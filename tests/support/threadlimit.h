// SPDX-License-Identifier: MIT
#pragma once

// While it lives, this process can start no thread (nor process): its soft limit on processes
// (RLIMIT_NPROC) is 0, so creating one fails with EAGAIN, as it does for a service that has
// reached its limit. The kernel does not hold root to that limit, so a test run as root runs
// as the user nobody (real and effective user; the saved user stays root) for that time and
// is root again afterwards. Scope it tightly around the start that must fail, on the main
// thread, touching no files meanwhile. Not copyable.
class NoThreadStarts
{
public:
    NoThreadStarts();
    ~NoThreadStarts();
    NoThreadStarts(const NoThreadStarts&) = delete;
    NoThreadStarts& operator=(const NoThreadStarts&) = delete;

    // False when the limit could not be put in place: the test cannot make a start fail.
    bool isActive() const { return active; }

private:
    bool wasRoot = false;
    bool active = false;
    unsigned long long savedSoftLimit = 0;
};
