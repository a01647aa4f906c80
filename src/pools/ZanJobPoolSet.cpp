// SPDX-License-Identifier: MIT
#include <zanbase/ZanJobPoolSet.h>

ZanJobPoolSet::~ZanJobPoolSet() = default;
