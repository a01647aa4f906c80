// SPDX-License-Identifier: MIT
#include <zanbase/ZanLogger.h>

ZanLogger::~ZanLogger() = default;
