// SPDX-License-Identifier: MIT
#include <zanbase/ZanSchedule.h>

ZanSchedule::~ZanSchedule() = default;
