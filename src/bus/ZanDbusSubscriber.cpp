// SPDX-License-Identifier: MIT
#include <zanbase/ZanDbusSubscriber.h>

// Gives the subscriber interface its destructor, which does nothing beyond the default cleanup.
ZanDbusSubscriber::~ZanDbusSubscriber() = default;
