// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDefaultLoader.h>

// Tests set the clock a loader stamps deployed files with, to deploy at times of their choosing
// (the hours around a daylight-saving change, one millisecond twice); not installed. Set it on
// the loader's thread before the deploys it is meant for.
struct ZanDefaultLoaderAccess
{
    static void setClock(ZanDefaultLoader& loader, qint64 (*clock)()) { loader.utcClock = clock; }
};
