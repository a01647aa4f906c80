// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <atomic>

/*
 * Local time stamps "dd.MM.yyyy hh:mm:ss.zzz" for log lines, cheap enough to take for every
 * line.
 *
 * Asking the C library for the local time makes it check the time-zone data again on every
 * call (with TZ unset it looks at the system's zone file each time), which costs far more than
 * the rest of a log line. The clock therefore asks only for the UTC offset, at most once per
 * UTC second, and adds it to the UTC time. Zone offsets only change on whole seconds, so the
 * offset found for a second is right for every instant in it: stamps stay exact across
 * daylight-saving changes, and a change of the zone itself (a new zone file, another TZ) shows
 * in the stamps within a second.
 *
 * Thread-safety: stamp() may be called from any thread at once; the cached offset and the
 * cached date are one atomic integer each, so no lock is taken.
 */
class ZanLocalClock
{
public:
    /// Room for any stamp; years 0 to 9999 give StampSize characters.
    static constexpr int MaxStampSize = 32;
    static constexpr int StampSize = 23;

    /// Writes the local time of `utcMSecs` (milliseconds since the epoch, UTC) to `out`, which
    /// has room for MaxStampSize characters, and returns the number written (no terminator).
    int stamp(qint64 utcMSecs, char* out);
    /// The same for the current time.
    int stampNow(char* out);

private:
    // The UTC offset last found: (UTC second (truncated) + 1) << 32 | offset in seconds (as 32
    // bits); 0: nothing cached yet. One 64-bit integer, so every compiler keeps it lock-free
    // without a helper library.
    std::atomic<quint64> cachedOffset{0};
    // The calendar date of the local day last stamped: (day + 1) << 32 | year << 9 | month << 5
    // | day of month; 0: nothing cached yet. Dates are worked out once per day.
    std::atomic<quint64> cachedDate{0};
};
