#include <zanbase/ZanNamedLogger.h>

ZanNamedLogger::ZanNamedLogger()
    : record(new Record)
{}

ZanNamedLogger::ZanNamedLogger(ZanLogger* logger, const QString& name)
{
    auto made = new Record;
    made->logger = logger;
    made->index = ZanLogger::log(logger, name);
    if (made->index >= 0)
        made->mask = ZanLogger::log(logger, made->index);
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
    return isValid() ? (level & record->mask) : 0;
}

void ZanNamedLogger::log(int level, const QString& text) const
{
    if (loggable(level))
        ZanLogger::log(record->logger, record->index, level, text);
}
