// SPDX-License-Identifier: MIT
#pragma once

#include <QSharedPointer>

#include <atomic>
#include <memory>

class ZanLogger;

// The level masks of one default logger's table, by index, as they are now: written by
// ZanDefaultLogger::setMask() while the process runs and read by every ZanNamedLogger made
// for that logger, so a change reaches every user of a name at once. The cells are atomics
// read and written relaxed; their number is fixed with the table. Shared, so a named logger
// that outlives its logger still reads valid memory.
struct ZanLiveMasks
{
    explicit ZanLiveMasks(int size)
        : size(size)
        , cells(new std::atomic<int>[size_t(size)])
    {}

    const int size;
    const std::unique_ptr<std::atomic<int>[]> cells;
};

// The live masks of `logger` when it is a ZanDefaultLogger, or an interface delegate whose
// current target is one; null otherwise (the named logger then keeps the mask it was made
// with).
QSharedPointer<ZanLiveMasks> zanLiveMasksOf(ZanLogger* logger);
