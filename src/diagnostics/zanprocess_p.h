// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// What the system tells of this process, for the metrics: -1 where it cannot tell (the
// portable build, zanprocess_portable.cpp, tells none of them).
struct ZanProcessFigures
{
    qint64 residentBytes = -1;
    qint64 openFiles = -1;
    qint64 threads = -1;
};

// Reads the figures now. Any thread.
ZanProcessFigures zanProcessFigures();
