// SPDX-License-Identifier: MIT
// Retirements where the system offers no fence that reaches other threads: readers and the
// retiring thread both fence (sequentially consistent stores and loads against a sequentially
// consistent fence), the pairing C++ alone gives.
#include "zanhazard_p.h"

bool zanhazard::registerProcessFence()
{
    return false;
}

bool zanhazard::processFence()
{
    return false;
}
