// SPDX-License-Identifier: MIT
#include <zanbase/ZanNamedLogger.h>

#include "zanlivemasks_p.h"

// Looks a name up in a logger once, at construction, and keeps the index and masks in a record, so
// that loggable() needs only a mask read and a bit test.
ZanNamedLogger::ZanNamedLogger()
    : record(new Record)
{}

ZanNamedLogger::ZanNamedLogger(ZanLogger* logger, const QString& name)
{
    auto made = new Record;
    made->logger = logger;
    made->index = ZanLogger::log(logger, name);
    if (made->index >= 0) {
        made->mask = ZanLogger::log(logger, made->index);
        made->live = zanLiveMasksOf(logger);
        // loggable() indexes the cells without a range check; when the index does not fit them,
        // the mask read above is used instead.
        if (made->live && made->index >= made->live->size)
            made->live.reset();
    }
    record = made;
}

ZanNamedLogger::ZanNamedLogger(const ZanNamedLogger& other) = default;

ZanNamedLogger& ZanNamedLogger::operator=(const ZanNamedLogger& other) = default;

ZanNamedLogger::~ZanNamedLogger() = default;

bool ZanNamedLogger::isValid() const
{
    return record->logger && record->index >= 0;
}

int ZanNamedLogger::loggable(int level) const
{
    if (!isValid())
        return 0;
    const int mask =
        record->live ? record->live->cells[record->index].load(std::memory_order_relaxed) : record->mask;
    // Gives the bits both have: level 6 with mask 3 gives 2.
    return level & mask;
}

void ZanNamedLogger::log(int level, const QString& text) const
{
    if (loggable(level))
        ZanLogger::log(record->logger, record->index, level, text);
}
