// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>

#include <QString>

// Reports a problem a service met: as a warning when `logger` takes warnings, and otherwise
// under the service's logger name at `bit`, so that a host that turned warnings off can still
// see it by switching on that one name. Without a logger nothing is written.
inline void zanReport(ZanLogger* logger, const ZanNamedLogger& named, int bit, const QString& text)
{
    if (logger && ZanLogger::warning(logger))
        ZanLogger::warning(logger, text);
    else
        named.log(bit, text);
}
