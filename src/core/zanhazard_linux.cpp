// SPDX-License-Identifier: MIT
// Retirements on Linux: with the kernel's expedited membarrier (Linux 4.14 and later), a
// retirement makes every running thread of the process pass a full fence, so a reader needs
// none of its own and publishes and clears its hazard pointer with plain stores.
#include "zanhazard_p.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

bool zanhazard::registerProcessFence()
{
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

bool zanhazard::processFence()
{
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
