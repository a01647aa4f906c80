// SPDX-License-Identifier: MIT
#include "support/threadlimit.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr uid_t nobody = 65534;
}

NoThreadStarts::NoThreadStarts()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
        return;
    savedSoftLimit = limit.rlim_cur;
    wasRoot = ::geteuid() == 0;
    if (wasRoot && ::setresuid(nobody, nobody, 0) != 0)
        return;
    limit.rlim_cur = 0;
    active = ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

NoThreadStarts::~NoThreadStarts()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0) {
        limit.rlim_cur = rlim_t(savedSoftLimit);
        ::setrlimit(RLIMIT_NPROC, &limit);
    }
    // The saved user is root: going back needs no privilege, and gives back root's powers.
    if (wasRoot && ::setresuid(0, 0, 0) != 0)
        ::_exit(70); // a test process left as nobody would fail everything after it, obscurely
}
