// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultLogger.h>

#include <zanbase/ZanLoggerDelegate.h>

#include "zandefaultlogger_p.h"
#include "zanlocalclock_p.h"

#include <zanbase/ZanDelegate.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QMessageLogger>
#include <QVarLengthArray>

#include <algorithm>

// Sends level-wide messages and named lines through Qt's default logging category, and keeps the
// table of logger names that named lines depend on. The first configuration written fills that
// table: apply() sorts the names, so that a position becomes a name's index, and then builds the
// live masks with one cell per index. From then on callers turn a name into an index, ask for the
// mask there and write lines with it, while setMask() swaps single cells without a lock. The
// configuration has to be applied before other threads use the logger, because the table itself is
// unguarded.
const char* const ZanDefaultLogger::TypeName = "ZanDefaultLogger*";

namespace {

// One clock for all loggers: the cached offset is process-wide anyway.
ZanLocalClock localClock;

bool enabled(QtMsgType type)
{
    // Without the default category (only while the process shuts down) Qt writes everything.
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    return !category || category->isEnabled(type);
}

// No file, line or function is passed, so the context given to the message handler names no source
// position.
QMessageLogger logger()
{
    return QMessageLogger(nullptr, 0, nullptr);
}

// Hexadecimal as QString::number(level, 16) writes it: lower-case, no prefix, a minus sign
// for negative values. `out` has room for 9 characters; returns the number written.
int putHex(char* out, int level)
{
    // Nine characters hold the longest result, a minus sign and eight digits: the lowest 32-bit
    // int gives "-80000000". Digits come out lowest first, so the buffer is filled from its end.
    char digits[9];
    char* at = digits + sizeof digits;
    // Widened to 64 bits because negating the lowest 32-bit int would overflow.
    qint64 value = level;
    const bool negative = value < 0;
    if (negative)
        value = -value;
    // The body runs at least once, so 0 gives "0". Level 26 yields 'a' (26 % 16 = 10) and then
    // '1', which reads "1a".
    do {
        *--at = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value);
    if (negative)
        *--at = '-';
    const int size = int(digits + sizeof digits - at);
    std::copy(at, at + size, out);
    return size;
}

using Level = ZanDefaultLoggerPrivate::Level;

// Sets the levels of Qt's default logging category from the section's numbers.
void applySwitches(const QJsonObject& section)
{
    static const struct
    {
        const char* key;
        QtMsgType type;
    } switches[] = {
        {"debug", QtDebugMsg},       {"info", QtInfoMsg},   {"warning", QtWarningMsg},
        {"critical", QtCriticalMsg}, {"fatal", QtFatalMsg},
    };
    QLoggingCategory* category = QLoggingCategory::defaultCategory();
    for (const auto& level : switches) {
        // A missing key gives an undefined value, which is not a number, so that level keeps its
        // present setting.
        const QJsonValue value = section.value(QLatin1String(level.key));
        if (value.isDouble() && category)
            category->setEnabled(level.type, value.toInt(0) != 0);
    }
}

QSharedPointer<ZanLiveMasks> liveMasksOf(const ZanDefaultLogger* logger)
{
    return ZanDefaultLoggerPrivate::get(logger)->live;
}

} // namespace

// Finds the live masks of a default logger, given either directly or through its delegate. The
// result is null for any other logger, and for a default logger whose table has not been built
// yet.
QSharedPointer<ZanLiveMasks> zanLiveMasksOf(ZanLogger* logger)
{
    if (auto* direct = dynamic_cast<ZanDefaultLogger*>(logger))
        return liveMasksOf(direct);
    if (auto* delegate = dynamic_cast<ZanDelegate*>(logger)) {
        // The local shared pointer holds on to the target until the pointer to its masks has been
        // copied.
        const QSharedPointer<QObject> target = delegate->target<QObject>();
        if (auto* behind = qobject_cast<ZanDefaultLogger*>(target.data()))
            return liveMasksOf(behind);
    }
    return {};
}

ZanDefaultLogger::ZanDefaultLogger()
    : d(new ZanDefaultLoggerPrivate)
{}

ZanDefaultLogger::~ZanDefaultLogger() = default;

QList<QPair<QString, int>> ZanDefaultLogger::masks() const
{
    QList<QPair<QString, int>> table;
    const ZanLiveMasks* live = d->live.data();
    const QVector<Level>& byIndex = d->byIndex;
    // The masks come from the live cells because byIndex keeps the configured values, which
    // setMask() leaves alone. Before configuration the table is empty and so is the list.
    for (int i = 0; i < byIndex.size(); ++i)
        table.append(
            {byIndex.at(i).name, live ? live->cells[i].load(std::memory_order_relaxed) : byIndex.at(i).mask});
    return table;
}

bool ZanDefaultLogger::setMask(const QString& name, int mask, int* previous)
{
    const int index = log0(name);
    const ZanLiveMasks* live = d->live.data();
    if (index < 0 || !live)
        return false;
    // The exchange reads the old mask and writes the new one in one step, so of two simultaneous
    // changes each gets the value it really replaced.
    const int was = live->cells[index].exchange(mask, std::memory_order_relaxed);
    if (previous)
        *previous = was;
    // The three-argument arg() fills all placeholders in one pass, so a logger name that contains
    // "%2" is left as it is.
    info0(QStringLiteral("logger \"%1\" mask changed from %2 to %3")
              .arg(name, QString::number(was), QString::number(mask)));
    return true;
}

bool ZanDefaultLogger::info0()
{
    return enabled(QtInfoMsg);
}

void ZanDefaultLogger::info0(const QString& text)
{
    // Checked here as well as in info0(), so the text is encoded only when the level is on. The
    // "%s" keeps percent signs in the text from being read as format directives.
    if (enabled(QtInfoMsg))
        logger().info("%s", text.toUtf8().constData());
}

bool ZanDefaultLogger::debug0()
{
    return enabled(QtDebugMsg);
}

void ZanDefaultLogger::debug0(const QString& text)
{
    if (enabled(QtDebugMsg))
        logger().debug("%s", text.toUtf8().constData());
}

bool ZanDefaultLogger::warning0()
{
    return enabled(QtWarningMsg);
}

void ZanDefaultLogger::warning0(const QString& text)
{
    if (enabled(QtWarningMsg))
        logger().warning("%s", text.toUtf8().constData());
}

bool ZanDefaultLogger::critical0()
{
    return enabled(QtCriticalMsg);
}

void ZanDefaultLogger::critical0(const QString& text)
{
    if (enabled(QtCriticalMsg))
        logger().critical("%s", text.toUtf8().constData());
}

void ZanDefaultLogger::fatal0(const QString& text)
{
    logger().fatal("%s", text.toUtf8().constData());
}

int ZanDefaultLogger::log0(const QString& name)
{
    // The hash is asked first because the search below gives an insertion position for an unknown
    // name, which would be some other name's index or the table's size.
    if (!levels.contains(name))
        return -1;
    const QVector<Level>& byIndex = d->byIndex;
    // The comparison must be the one apply() sorts with, or the binary search would miss names.
    const auto found = std::lower_bound(byIndex.cbegin(), byIndex.cend(), name,
                                        [](const Level& level, const QString& n) { return level.name < n; });
    return int(found - byIndex.cbegin());
}

int ZanDefaultLogger::log0(int index)
{
    if (index < 0 || index >= d->byIndex.size())
        return 0;
    const ZanLiveMasks* live = d->live.data();
    return live ? live->cells[index].load(std::memory_order_relaxed) : d->byIndex.at(index).mask;
}

void ZanDefaultLogger::log0(int index, int level, const QString& text)
{
    if (index < 0 || index >= d->byIndex.size())
        return;
    const Level& entry = d->byIndex.at(index);
    // Named lines go out at the debug level; when Qt would drop them, skip the formatting.
    if (!log0(index) || !enabled(QtDebugMsg))
        return;

    // The line is built by appending, not by substituting placeholders, so neither the
    // logger name nor the text is ever scanned for "%1"-style placeholders. Short lines are
    // built on the stack.
    // ASCII text, the usual case, is copied as it is; other text is encoded first.
    const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const QByteArray utf8Text = ascii ? QByteArray() : text.toUtf8();
    const int textSize = ascii ? int(text.size()) : int(utf8Text.size());
    // Room for the longest line: "[", the stamp, "] [", the name, "] [", up to 9 characters of
    // level, "] ", the text and the closing null. A new piece of the line needs its size added
    // here, as the writes below are not bounds-checked.
    QVarLengthArray<char, 512> line(1 + ZanLocalClock::MaxStampSize + 3 + int(entry.utf8Name.size()) + 3 + 9 +
                                    2 + textSize + 1);
    char* at = line.data();
    *at++ = '[';
    // The stamp's length varies up to MaxStampSize; the returned count places the next piece
    // directly behind it.
    at += localClock.stampNow(at);
    at = std::copy_n("] [", 3, at);
    at = std::copy(entry.utf8Name.cbegin(), entry.utf8Name.cend(), at);
    at = std::copy_n("] [", 3, at);
    at += putHex(at, level);
    at = std::copy_n("] ", 2, at);
    if (ascii)
        at = std::transform(text.cbegin(), text.cend(), at, [](QChar c) { return char(c.unicode()); });
    else
        at = std::copy(utf8Text.cbegin(), utf8Text.cend(), at);
    *at = '\0';
    logger().debug("%s", line.constData());
}

ZanConfig* ZanDefaultLogger::getSetZanConfig(ZanConfig* newConfig)
{
    // One test serves both the property read, which passes null, and writes after the first.
    if (!newConfig || config)
        return config;
    config = newConfig;
    const QJsonValue section = ZanConfig::toJson(config).value(QLatin1String("logger"));
    if (section.isObject())
        apply(section.toObject());
    return config;
}

ZanEmitter* ZanDefaultLogger::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanLoggerDelegate>(this, emitter);
}

void ZanDefaultLogger::apply(const QJsonObject& section)
{
    applySwitches(section);
    const QJsonValue log = section.value(QLatin1String("log"));
    // Without a "log" object the table stays empty and the live masks null, so names get index -1
    // and setMask() returns false. The level switches above have been applied by then.
    if (!log.isObject())
        return;
    const QJsonObject names = log.toObject();
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        const QString name = it.key();
        if (name.isEmpty() || name.startsWith(QLatin1Char('#')) || !it.value().isDouble())
            continue;
        levels.insert(name, it.value().toInt(0));
    }
    QVector<Level>& byIndex = d->byIndex;
    // Appending relies on this running once per logger, which getSetZanConfig() ensures by
    // applying only the first configuration.
    for (auto it = levels.constBegin(); it != levels.constEnd(); ++it)
        byIndex.append(Level{it.key(), it.key().toUtf8(), it.value()});
    // The hash has no useful order, so sorting is what fixes the indexes: "zan" and "app" become
    // "app" at 0 and "zan" at 1.
    std::sort(byIndex.begin(), byIndex.end(), [](const Level& a, const Level& b) { return a.name < b.name; });
    // Built after the sort, so that cell i belongs to entry i of byIndex.
    QSharedPointer<ZanLiveMasks> live(new ZanLiveMasks(byIndex.size()));
    for (int i = 0; i < byIndex.size(); ++i)
        live->cells[i].store(byIndex.at(i).mask, std::memory_order_relaxed);
    d->live = std::move(live);
}
