// SPDX-License-Identifier: MIT
#include <zanbase/ZanConfig.h>

ZanConfig::~ZanConfig() = default;
