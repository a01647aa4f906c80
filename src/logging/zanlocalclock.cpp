// SPDX-License-Identifier: MIT
#include "zanlocalclock_p.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>

namespace {

// Turns a UTC instant into local date and time digits by integer arithmetic, going to Qt for the
// offset or the date when the cached one belongs to another second or day. stamp() shifts the
// instant by the offset, then splits it into a day and a time of day. Each cache holds key and
// value in one atomic, so racing threads at worst repeat a lookup.
constexpr qint64 MSecsPerDay = 86400000;
constexpr qint64 JulianDayOfEpoch = 2440588; // 1 January 1970

qint64 floorDiv(qint64 value, qint64 divisor)
{
    // Rounds down, not toward zero: -1 ms over 1000 gives second -1, where plain division gives 0.
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

char* putDigits(char* at, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

} // namespace

int ZanLocalClock::stamp(qint64 utcMSecs, char* out)
{
    const qint64 second = floorDiv(utcMSecs, 1000);
    const quint32 key = quint32(second) + 1u;
    const quint64 cached = cachedOffset.load(std::memory_order_relaxed);
    qint32 offset = qint32(quint32(cached));
    // Key 0 (second -1, for one) looks like the empty cache, so it is looked up every time.
    if (quint32(cached >> 32) != key || key == 0) {
        offset = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime).offsetFromUtc();
        // Without the quint32 cast a negative offset would sign-extend over the key.
        cachedOffset.store(quint64(key) << 32 | quint32(offset), std::memory_order_relaxed);
    }

    const qint64 local = utcMSecs + qint64(offset) * 1000;
    const qint64 day = floorDiv(local, MSecsPerDay);
    int year = 0, month = 0, dayOfMonth = 0;
    // The day's cache key is its low 32 bits plus one, wrapped in 32 bits like the second's.
    const quint32 dayKey = quint32(day) + 1u;
    const quint64 date = cachedDate.load(std::memory_order_relaxed);
    // An empty cache would match day -1, whose key is 0; a stored date is never 0.
    if (date >> 32 == dayKey && date != 0) {
        year = int(date >> 9 & 0x3fff);
        month = int(date >> 5 & 0xf);
        dayOfMonth = int(date & 0x1f);
    } else {
        QDate::fromJulianDay(day + JulianDayOfEpoch).getDate(&year, &month, &dayOfMonth);
        // Other years could spill out of their 14 bits into the key.
        if (year >= 0 && year <= 9999)
            cachedDate.store(quint64(dayKey) << 32 | quint64(year) << 9 | quint64(month) << 5 |
                                 quint64(dayOfMonth),
                             std::memory_order_relaxed);
    }
    if (year < 0 || year > 9999) {
        // Outside what four year digits can show: let Qt write it.
        const QByteArray text = QDateTime::fromMSecsSinceEpoch(local, Qt::UTC)
                                    .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"))
                                    .toLatin1()
                                    .left(MaxStampSize);
        std::copy(text.cbegin(), text.cend(), out);
        return int(text.size());
    }
    const int msOfDay = int(local - day * MSecsPerDay);

    char* at = putDigits(out, dayOfMonth, 2);
    *at++ = '.';
    at = putDigits(at, month, 2);
    *at++ = '.';
    at = putDigits(at, year, 4);
    *at++ = ' ';
    at = putDigits(at, msOfDay / 3600000, 2);
    *at++ = ':';
    at = putDigits(at, msOfDay / 60000 % 60, 2);
    *at++ = ':';
    at = putDigits(at, msOfDay / 1000 % 60, 2);
    *at++ = '.';
    putDigits(at, msOfDay % 1000, 3);
    return StampSize;
}

int ZanLocalClock::stampNow(char* out)
{
    return stamp(QDateTime::currentMSecsSinceEpoch(), out);
}
