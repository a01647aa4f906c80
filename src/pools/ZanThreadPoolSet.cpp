// SPDX-License-Identifier: MIT
#include <zanbase/ZanThreadPoolSet.h>

// Keeps the set's destructor out of line, with default member-wise destruction.
ZanThreadPoolSet::~ZanThreadPoolSet() = default;
