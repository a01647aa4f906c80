// SPDX-License-Identifier: MIT
#include <zanbase/ZanScheduler.h>

ZanScheduler::~ZanScheduler() = default;
