// SPDX-License-Identifier: MIT
#include <zanbase/ZanHandOver.h>

ZanHandOver::~ZanHandOver() = default;
