// SPDX-License-Identifier: MIT
#include <zanbase/ZanDbus.h>

ZanDbus::~ZanDbus() = default;
