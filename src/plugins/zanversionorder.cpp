// SPDX-License-Identifier: MIT
#include "zanversionorder_p.h"

#include <QDateTime>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {
constexpr int StampSize = 18; // "yyyyMMdd-hhmmsszzz"

// The value of the `count` ASCII digits of `text` at `from`, or -1.
int digits(const QString& text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const ushort c = text.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

QString zanVersionStamp(qint64 utcMSecs)
{
    // Formatted by hand: QDateTime::toString writes the system locale's digits on Qt 5.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(utcMSecs, Qt::UTC);
    const QDate date = at.date();
    const QTime time = at.time();
    return QString::asprintf("%04d%02d%02d-%02d%02d%02d%03d", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second(), time.msec());
}

bool zanVersionStampTime(const QString& name, qint64* utcMSecs)
{
    int end = name.size();
    if (name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        end -= 4;
    const int from = end - StampSize;
    // The stamp follows a dot that does not start the name: a family name is never a stamp.
    if (from < 2 || name.at(from - 1) != QLatin1Char('.') || name.at(from + 8) != QLatin1Char('-'))
        return false;
    const QDate date(digits(name, from, 4), digits(name, from + 4, 2), digits(name, from + 6, 2));
    const int hour = digits(name, from + 9, 2);
    const int minute = digits(name, from + 11, 2);
    const int second = digits(name, from + 13, 2);
    const int msec = digits(name, from + 15, 3);
    if (!date.isValid() || hour < 0 || minute < 0 || second < 0 || msec < 0 ||
        !QTime::isValid(hour, minute, second, msec))
        return false;
    *utcMSecs = QDateTime(date, QTime(hour, minute, second, msec), Qt::UTC).toMSecsSinceEpoch();
    return true;
}

QStringList zanDeployOrder(const QStringList& files)
{
    // (stamped, stamp, name): unstamped names first.
    std::vector<std::tuple<bool, qint64, QString>> keyed;
    keyed.reserve(size_t(files.size()));
    for (const QString& file : files) {
        qint64 at = 0;
        const bool stamped = zanVersionStampTime(file, &at);
        keyed.emplace_back(stamped, at, file);
    }
    std::sort(keyed.begin(), keyed.end());
    QStringList ordered;
    ordered.reserve(files.size());
    for (const auto& entry : keyed)
        ordered.append(std::get<2>(entry));
    return ordered;
}
