// SPDX-License-Identifier: MIT
#pragma once

#include <QMutex>

class ZanLibrarySet;

// What a library reaches its set through. The set clears it when it is destroyed; a library
// posts its unload request only while holding the mutex and seeing the set, so it never
// posts to a destroyed set, whichever thread it is destroyed on.
struct ZanLibrarySetLink
{
    explicit ZanLibrarySetLink(ZanLibrarySet* set)
        : set(set)
    {}

    QMutex mutex;
    ZanLibrarySet* set;
};
