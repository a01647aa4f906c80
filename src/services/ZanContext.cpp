// SPDX-License-Identifier: MIT
#include <zanbase/ZanContext.h>

ZanContext::~ZanContext() = default;
