// SPDX-License-Identifier: MIT
// What the default logger shows of itself and lets change while the process runs: Qt's
// level-wide switches, which its configuration sets, and the masks of its level table.
#include <zanbase/ZanDefaultLogger.h>

#include <QJsonArray>
#include <QLoggingCategory>

#include <algorithm>
#include <iterator>

namespace {

// Turns the default logger's state into JSON and carries out JSON requests to change it.
// changeStatus() picks one of two paths by the type of "level": a switch of Qt's default category,
// or a new mask for one logger name, which wantedMask() works out and setMask() stores. A refused
// request changes no level or mask and goes through fail(), which leaves just the reason in the
// reply. The level names and Qt types are parallel arrays, so a position found in one is used in
// the other.
const char* const levelNames[] = {"debug", "info", "warning", "critical"};
// Must keep the order of levelNames. Fatal is in neither array, so status() does not list it and a
// request to switch it ends as an unknown level.
const QtMsgType levelTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};
constexpr size_t LevelCount = sizeof levelTypes / sizeof *levelTypes;

// Replaces whatever the reply held, and returns false so that a caller can refuse in a single
// statement.
bool fail(QJsonObject* reply, const QString& text)
{
    *reply = QJsonObject{{QStringLiteral("error"), text}};
    return false;
}

QString noLogger(const QString& name)
{
    return QStringLiteral("no logger named \"%1\" in the level table").arg(name);
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// Compares the number with itself after a trip through int: 3.0 passes, while 3.5 comes back as 3
// and fails. A missing value or a string is no number and fails before the conversion.
bool isWholeNumber(const QJsonValue& value)
{
    return value.isDouble() && value.toDouble() == double(int(value.toDouble()));
}

// {"level": "debug" | "info" | "warning" | "critical", "on"}: a level-wide switch of the
// default category, as the configuration sets it.
bool switchLevel(ZanLogger* logger, const QJsonObject& change, QJsonObject* reply)
{
    const QString wanted = change.value(QStringLiteral("level")).toString();
    const QJsonValue on = change.value(QStringLiteral("on"));
    const auto* found = std::find_if(std::begin(levelNames), std::end(levelNames),
                                     [&](const char* name) { return wanted == QLatin1String(name); });
    if (found == std::end(levelNames))
        return fail(reply,
                    QStringLiteral("unknown level \"%1\" (debug, info, warning or critical)").arg(wanted));
    if (!on.isBool())
        return fail(reply, QStringLiteral("\"on\" must be true or false"));
    QLoggingCategory* category = QLoggingCategory::defaultCategory();
    if (!category)
        return fail(reply, QStringLiteral("no default logging category"));
    const QtMsgType type = levelTypes[found - std::begin(levelNames)];
    // Read before the switch, since the log line and the reply both report the former state.
    const bool was = category->isEnabled(type);
    category->setEnabled(type, on.toBool());
    // Logged after the switch, so that turning info on is itself reported. The call goes through
    // the static wrapper because info0() is protected.
    ZanLogger::info(
        logger, QStringLiteral("level %1 switched %2 (was %3)").arg(wanted, onOff(on.toBool()), onOff(was)));
    reply->insert(QStringLiteral("level"), wanted);
    reply->insert(QStringLiteral("on"), on.toBool());
    reply->insert(QStringLiteral("was"), was);
    return true;
}

// The mask {"name", "mask"} or {"name", "level": bits, "on"} asks for; false with the reason
// in `why` when the change names neither or the name is not in the table.
bool wantedMask(const ZanDefaultLogger& logger, const QJsonObject& change, int* wanted, QString* why)
{
    const QString name = change.value(QStringLiteral("name")).toString();
    const QJsonValue mask = change.value(QStringLiteral("mask"));
    const QJsonValue level = change.value(QStringLiteral("level"));
    const QJsonValue on = change.value(QStringLiteral("on"));
    // "mask" wins when "level" and "on" are given too. The name is not looked up on this path;
    // setMask() refuses an unknown one later, in changeMask().
    if (isWholeNumber(mask)) {
        *wanted = mask.toInt();
        return true;
    }
    if (!isWholeNumber(level) || !on.isBool()) {
        *why = QStringLiteral("give \"mask\" (a whole number), or \"level\" (bits) and \"on\"");
        return false;
    }
    // Bits are set or cleared relative to the current mask: with mask 5, level 2 switched on gives
    // 7, and level 4 switched off gives 1.
    const QList<QPair<QString, int>> table = logger.masks();
    for (const auto& entry : table) {
        if (entry.first == name) {
            *wanted = on.toBool() ? (entry.second | level.toInt()) : (entry.second & ~level.toInt());
            return true;
        }
    }
    *why = noLogger(name);
    return false;
}

// {"name", "mask"} or {"name", "level": bits, "on"}: a new mask for a logger name of the table.
bool changeMask(ZanDefaultLogger* logger, const QJsonObject& change, QJsonObject* reply)
{
    const QJsonValue name = change.value(QStringLiteral("name"));
    // A missing "name" is an undefined value, not a string, and is refused here as well.
    if (!name.isString() || name.toString().isEmpty())
        return fail(reply, QStringLiteral("\"name\" must be a logger name"));
    int wanted = 0;
    QString why;
    if (!wantedMask(*logger, change, &wanted, &why))
        return fail(reply, why);
    int was = 0;
    // The former mask comes from setMask() itself, so "was" is the value this change replaced,
    // even if another thread changed the mask after wantedMask() read it.
    if (!logger->setMask(name.toString(), wanted, &was))
        return fail(reply, noLogger(name.toString()));
    reply->insert(QStringLiteral("name"), name);
    reply->insert(QStringLiteral("mask"), wanted);
    reply->insert(QStringLiteral("was"), was);
    return true;
}

} // namespace

QJsonObject ZanDefaultLogger::status()
{
    QJsonObject levels;
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    // Without a default category each level counts as on, the same rule the logger follows when it
    // writes.
    for (size_t i = 0; i < LevelCount; ++i)
        levels.insert(QLatin1String(levelNames[i]), !category || category->isEnabled(levelTypes[i]));
    QJsonArray list;
    // The position in this list is the index that named lines use, as masks() keeps the table's
    // order.
    const QList<QPair<QString, int>> table = masks();
    for (int i = 0; i < table.size(); ++i)
        list.append(QJsonObject{{QStringLiteral("name"), table.at(i).first},
                                {QStringLiteral("index"), i},
                                {QStringLiteral("mask"), table.at(i).second}});
    return QJsonObject{{QStringLiteral("levels"), levels}, {QStringLiteral("loggers"), list}};
}

bool ZanDefaultLogger::changeStatus(const QJsonObject& change, QJsonObject* reply)
{
    // Stands in for a null reply, so the helpers can write to it without checking.
    QJsonObject ignored;
    QJsonObject* answer = reply ? reply : &ignored;
    // A string here is a level's name and a number is mask bits: {"level": "debug", "on": false}
    // switches a level, {"name": "app", "level": 2, "on": true} changes a mask. A string takes the
    // first path even when "name" is present.
    if (change.value(QStringLiteral("level")).isString())
        return switchLevel(this, change, answer);
    return changeMask(this, change, answer);
}
