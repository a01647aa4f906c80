// SPDX-License-Identifier: MIT
#include "Reload.h"

#include "ConfigCheck.h"
#include "Host.h"

#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDelegate.h>

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace Reload {

namespace {

// The index ties this table to `switchTypes` below: a switch added, removed or moved in one must
// be so in the other, or a key would turn the wrong message type on or off.
const char* const switches[] = {"debug", "info", "warning", "critical"};
const QtMsgType switchTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};

// A missing section and one that is no object both come back as an empty object, so callers can
// chain value() without a test. That also hides a wrong type, which is why typeError() looks at
// the raw values first.
QJsonObject section(const QJsonObject& configuration, const char* name)
{
    return configuration.value(QLatin1String(name)).toObject();
}

// Gives a JSON value as it reads in the change lines: a string without quotes, an absent value as
// "(none)", the rest as compact JSON.
QString text(const QJsonValue& value)
{
    if (value.isUndefined())
        return QStringLiteral("(none)");
    if (value.isString())
        return value.toString();
    // QJsonDocument holds an array or an object but no bare value, so the value is wrapped in an
    // array and the brackets are cut off again: 5 becomes "[5]", then "5]", then "5".
    const QJsonDocument document(QJsonArray{value});
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

// The reason why `loaded` cannot be applied, for the values read while the host runs; the
// other sections are read only at a start, which checks them then.
QString typeError(const QJsonObject& loaded)
{
    for (const char* name : {"logger", "loader", "filesystem", "scheduler", "nats", "zanhost"}) {
        const QJsonValue value = loaded.value(QLatin1String(name));
        // An absent section passes, but an explicit null is refused: it is neither undefined nor
        // an object. The same holds for the checks below.
        if (!value.isUndefined() && !value.isObject())
            return QStringLiteral("\"%1\" must be an object").arg(QLatin1String(name));
    }
    const QJsonObject logger = section(loaded, "logger");
    for (const char* name : switches) {
        const QJsonValue value = logger.value(QLatin1String(name));
        if (!value.isUndefined() && !value.isDouble())
            return QStringLiteral("\"logger\".\"%1\" must be a number").arg(QLatin1String(name));
    }
    const QJsonValue log = logger.value(QStringLiteral("log"));
    if (!log.isUndefined() && !log.isObject())
        return QStringLiteral("\"logger\".\"log\" must be an object");
    // Without "log" this is an empty object and the loop has nothing to check.
    const QJsonObject masks = log.toObject();
    for (auto it = masks.begin(); it != masks.end(); ++it) {
        // A key that begins with '#' may hold a value of any type; logger() passes over such keys
        // too.
        if (!it.key().startsWith(QLatin1Char('#')) && !it.value().isDouble())
            return QStringLiteral("\"logger\".\"log\".\"%1\" must be a number").arg(it.key());
    }
    const QJsonValue keep = section(loaded, "loader").value(QStringLiteral("keep-versions"));
    if (!keep.isUndefined() && !wholeNumber(keep, 0))
        return QStringLiteral("\"loader\".\"keep-versions\" must be a whole number, 0 or more");
    const QJsonObject host = section(loaded, "zanhost");
    const QJsonValue schedule = host.value(QStringLiteral("schedule"));
    if (!schedule.isUndefined() && !schedule.isArray())
        return QStringLiteral("\"zanhost\".\"schedule\" must be an array");
    const QJsonValue grace = host.value(QStringLiteral("stop-grace"));
    if (!grace.isUndefined() && !wholeNumber(grace, 0))
        return QStringLiteral("\"zanhost\".\"stop-grace\" must be a whole number of milliseconds");
    return QString();
}

// Every changed key outside what a reload applies.
void restartOnly(const QJsonObject& running, const QJsonObject& loaded, Plan* plan)
{
    // The keys of both sides are joined so that a key that was dropped is seen as well as one that
    // was added. Sorting gives the warning a stable order.
    QStringList names = running.keys() + loaded.keys();
    names.removeDuplicates();
    names.sort();
    for (const QString& name : qAsConst(names)) {
        const QJsonValue before = running.value(name);
        const QJsonValue after = loaded.value(name);
        if (name == QLatin1String("logger") || before == after)
            continue;
        // A section found on one side only is undefined on the other, so there are no two sets of
        // keys to compare and it is named whole. Otherwise the differing keys are named singly, as
        // "loader.KEY".
        if (!before.isObject() || !after.isObject()) {
            plan->restartOnly.append(name);
            continue;
        }
        QStringList keys = before.toObject().keys() + after.toObject().keys();
        keys.removeDuplicates();
        keys.sort();
        for (const QString& key : qAsConst(keys)) {
            if (!ConfigCheck::live(name, key) && before.toObject().value(key) != after.toObject().value(key))
                plan->restartOnly.append(name + QLatin1Char('.') + key);
        }
    }
}

// The level switches as they are now, and the masks of the names in the logger's table.
void logger(const QJsonObject& running, const QJsonObject& loaded, const QStringList& table, Plan* plan)
{
    const QJsonObject before = section(running, "logger");
    const QJsonObject after = section(loaded, "logger");
    // A switch the new section leaves out stays as it is, as at a start.
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    for (size_t i = 0; i < sizeof switches / sizeof *switches; ++i) {
        const QJsonValue value = after.value(QLatin1String(switches[i]));
        // toInt() falls back to 0 for a number that is not whole, so 1 and -1 mean on, while 0 and
        // 0.5 mean off.
        const bool on = value.toInt(0) != 0;
        if (value.isDouble() && category && on != category->isEnabled(switchTypes[i]))
            plan->changes.append(
                QStringLiteral("logger.%1: %2")
                    .arg(QLatin1String(switches[i]), on ? QStringLiteral("on") : QStringLiteral("off")));
    }
    const QJsonObject oldMasks = before.value(QStringLiteral("log")).toObject();
    const QJsonObject newMasks = after.value(QStringLiteral("log")).toObject();
    for (const QString& name : table) {
        // An absent mask counts as 0, so a name that goes from no entry to an explicit 0 is no
        // change, while one that goes from 3 to no entry is listed as "3 -> 0".
        const int old = oldMasks.value(name).toInt(0);
        const int mask = newMasks.value(name).toInt(0);
        if (old != mask)
            plan->changes.append(QStringLiteral("logger.log.%1: %2 -> %3").arg(name).arg(old).arg(mask));
    }
    for (auto it = newMasks.begin(); it != newMasks.end(); ++it) {
        if (!it.key().isEmpty() && !it.key().startsWith(QLatin1Char('#')) && !table.contains(it.key()))
            plan->restartOnly.append(QStringLiteral("logger.log.%1 (a new logger name)").arg(it.key()));
    }
    if (before != after)
        plan->logger = after;
}

// The entries of `from` that `other` does not have, counting repeated entries one by one.
QJsonArray missingFrom(const QJsonArray& from, const QJsonArray& other)
{
    // Each match uses up one entry of this copy. With `from` as [a, a, b] and `other` as [a, b],
    // the first a and the b find their partners and the second a is returned as missing.
    QList<QJsonValue> rest(other.begin(), other.end());
    QJsonArray missing;
    for (const QJsonValue& entry : from) {
        if (!rest.removeOne(entry))
            missing.append(entry);
    }
    return missing;
}

// Entries are compared by whole value, not by position: reordering the list changes nothing, and
// an edited entry shows up as one removed and one added.
void schedule(const QJsonObject& running, const QJsonObject& loaded, Plan* plan)
{
    const QJsonObject before = section(running, "zanhost");
    const QJsonObject after = section(loaded, "zanhost");
    const QJsonArray oldList = before.value(QStringLiteral("schedule")).toArray();
    const QJsonArray newList = after.value(QStringLiteral("schedule")).toArray();
    plan->removed = missingFrom(oldList, newList);
    plan->added = missingFrom(newList, oldList);
    for (const QJsonValue& entry : qAsConst(plan->removed))
        plan->changes.append(QStringLiteral("schedule: - %1").arg(text(entry)));
    for (const QJsonValue& entry : qAsConst(plan->added))
        plan->changes.append(QStringLiteral("schedule: + %1").arg(text(entry)));
    const QJsonValue grace = after.value(QStringLiteral("stop-grace"));
    if (before.value(QStringLiteral("stop-grace")) != grace)
        plan->changes.append(QStringLiteral("zanhost.stop-grace: %1 -> %2")
                                 .arg(text(before.value(QStringLiteral("stop-grace"))), text(grace)));
    // The live parts of the "zanhost" section are taken; the others stay until a restart.
    QJsonObject host = before;
    // A key the new file leaves out is removed here too; kept, it would differ from the file again
    // at the next reload.
    for (const QString& key : {QStringLiteral("schedule"), QStringLiteral("stop-grace")}) {
        if (after.contains(key))
            host.insert(key, after.value(key));
        else
            host.remove(key);
    }
    plan->next.insert(QStringLiteral("zanhost"), host);
}

// "keep-versions" of the "loader" section, the one loader key a running host takes.
void keepVersions(const QJsonObject& running, const QJsonObject& loaded, Plan* plan)
{
    // The raw values are compared, so an absent key and an explicit 0 count as different.
    const QJsonValue before = section(running, "loader").value(QStringLiteral("keep-versions"));
    const QJsonValue after = section(loaded, "loader").value(QStringLiteral("keep-versions"));
    if (before == after)
        return;
    // typeError() has already refused a value that is no whole number, so toInt() does not meet
    // one here.
    plan->keepVersions = after.isUndefined() ? -1 : after.toInt();
    plan->changes.append(QStringLiteral("loader.keep-versions: %1 -> %2").arg(text(before), text(after)));
    // Starts from `next`, which still has the running "loader" section, so its other keys keep
    // their running values although the file may have changed them.
    QJsonObject loader = section(plan->next, "loader");
    if (after.isUndefined())
        loader.remove(QStringLiteral("keep-versions"));
    else
        loader.insert(QStringLiteral("keep-versions"), after);
    plan->next.insert(QStringLiteral("loader"), loader);
}

} // namespace

// Works on its arguments and the current level switches and applies nothing, so a refusal leaves
// the host untouched. The type check must come first: the helpers after it read wrong types as
// empty or zero.
Plan plan(const QJsonObject& running, const QJsonObject& loaded, const QStringList& table)
{
    Plan plan;
    plan.refused = typeError(loaded);
    if (!plan.refused.isEmpty())
        return plan;
    // Must be set before the helpers run: schedule() and keepVersions() replace single sections in
    // it, and whatever they leave alone stays as it is running.
    plan.next = running;
    restartOnly(running, loaded, &plan);
    logger(running, loaded, table, &plan);
    // A file without a "logger" section leaves the running one in `next`.
    if (loaded.contains(QStringLiteral("logger")))
        plan.next.insert(QStringLiteral("logger"), loaded.value(QStringLiteral("logger")));
    schedule(running, loaded, &plan);
    keepVersions(running, loaded, &plan);
    return plan;
}

namespace {

// The default logger behind the host's logger delegate; null for another logger.
ZanDefaultLogger* defaultLogger(Host& host)
{
    // A property that holds no logger, or one that is no ZanDelegate, ends up as null here instead
    // of failing.
    auto* delegate = dynamic_cast<ZanDelegate*>(host.property("zanLogger").value<ZanLogger*>());
    return delegate ? qobject_cast<ZanDefaultLogger*>(delegate->target<QObject>().data()) : nullptr;
}

void applyLogger(const QJsonObject& section, ZanDefaultLogger* logger)
{
    QLoggingCategory* category = QLoggingCategory::defaultCategory();
    for (size_t i = 0; i < sizeof switches / sizeof *switches; ++i) {
        const QJsonValue value = section.value(QLatin1String(switches[i]));
        if (value.isDouble() && category)
            category->setEnabled(switchTypes[i], value.toInt(0) != 0);
    }
    // The level switches belong to Qt's default category and are set above even when there is no
    // default logger; the masks need one.
    if (!logger)
        return;
    const QJsonObject masks = section.value(QStringLiteral("log")).toObject();
    const QList<QPair<QString, int>> table = logger->masks();
    // Goes through the names the logger has, not those in the section: a new name never reaches
    // setMask(), and a name the section leaves out gets 0.
    for (const auto& entry : table) {
        const int mask = masks.value(entry.first).toInt(0);
        if (mask != entry.second)
            logger->setMask(entry.first, mask);
    }
}

// A configuration file that others may write would let them choose what the host runs: with
// the loader's strict modes on (as they are unless configured off) it is checked as a plug-in is.
bool trusted(const QJsonObject& current, const QString& fileName, QString* error)
{
    const QJsonValue strict =
        current.value(QLatin1String("loader")).toObject().value(QLatin1String("strict-modes"));
    // Only an explicit false skips the check. An absent key, or a value such as 0 that is no
    // boolean, leaves it on.
    if (strict.isBool() && !strict.toBool())
        return true;
    *error = ZanDefaultLoader::untrusted(fileName);
    return error->isEmpty();
}

bool readFile(const QString& fileName, QJsonObject* loaded, QString* error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read it: %1").arg(file.errorString());
        // `error` is filled before each false return, and reload() relies on that: an empty reason
        // would look like an accepted plan.
        return false;
    }
    *loaded = ZanConfigCheck::parse(file.readAll(), error);
    if (error->isEmpty())
        ConfigCheck::warn(*loaded);
    return error->isEmpty();
}

} // namespace

// Runs in two stages: everything that can refuse the file comes first, then the plan is applied to
// the logger and the host. True means the file was accepted, even when nothing changed or some
// keys wait for a restart.
bool reload(Host& host, const QString& fileName)
{
    QJsonObject loaded;
    QString error;
    ZanDefaultLogger* const logger = defaultLogger(host);
    QStringList table;
    if (logger) {
        const QList<QPair<QString, int>> masks = logger->masks();
        for (const auto& entry : masks)
            table.append(entry.first);
    }
    // The file is checked before it is read, under the configuration in force. When either step
    // fails, `error` becomes the first member of Plan, `refused`, so that member must stay first.
    // The function needs its namespace here because the variable of the same name hides it.
    const Plan plan =
        trusted(host.currentConfiguration(), fileName, &error) && readFile(fileName, &loaded, &error)
            ? Reload::plan(host.currentConfiguration(), loaded, table)
            : Plan{error, {}, {}, {}, {}, {}, {}, {}};
    if (!plan.refused.isEmpty()) {
        qWarning("zanhost: reload refused, the configuration in force stays: %s: %s", qPrintable(fileName),
                 qPrintable(plan.refused));
        return false;
    }
    if (!plan.restartOnly.isEmpty())
        qWarning("zanhost: reload: left as they were until a restart: %s",
                 qPrintable(plan.restartOnly.join(QStringLiteral(", "))));
    if (!plan.logger.isEmpty())
        applyLogger(plan.logger, logger);
    // Tests whether there is a value, not what it is: a new "keep-versions" of 0 is applied as
    // well.
    if (plan.keepVersions)
        host.setKeepVersions(*plan.keepVersions);
    // Called on each accepted reload, even with both lists empty: this is the call that hands
    // `next` to the host.
    host.reschedule(plan.next, plan.removed, plan.added);
    host.warnNotLoaded(loaded);
    qInfo("zanhost: configuration reloaded: %s",
          plan.changes.isEmpty() ? "nothing changed" : qPrintable(plan.changes.join(QStringLiteral("; "))));
    return true;
}

} // namespace Reload
