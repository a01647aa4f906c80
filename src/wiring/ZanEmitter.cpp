// SPDX-License-Identifier: MIT
#include <zanbase/ZanEmitter.h>

ZanEmitter::~ZanEmitter() = default;
