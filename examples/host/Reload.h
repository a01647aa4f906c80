// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <optional>

class Host;

/*
 * A reload of the host's configuration file, as SIGHUP asks for it. Each finding of the
 * configuration check is written as a warning, as at the start (ConfigCheck). The file is read and
 * checked whole first: one that is not valid JSON, or has a value of the wrong type, is
 * refused with its reason, and the configuration in force stays as it was, nothing of it
 * applied. Then what can change while the host runs is applied: the "logger" section's level
 * switches and the masks of the logger names it already has, the "zanhost" section's
 * schedule list (entry by entry: an entry no longer there is cancelled, a new one scheduled)
 * and its "stop-grace", and the loader's "keep-versions". Any other changed key (the
 * loader's folders, the control socket, the cluster settings, a new logger name) needs a
 * restart: one warning
 * names them, and they stay as they were. One log line says what changed.
 *
 * Stateless; the host and the logger are used on the main thread.
 */
namespace Reload {

/// What a reload changes, worked out before anything is applied.
struct Plan
{
    /// Why the new configuration is refused; empty when it can be applied.
    QString refused;
    /// The configuration that will be in force: the running one with the live parts of the
    /// new one.
    QJsonObject next;
    /// What changes, each as "key: old -> new".
    QStringList changes;
    /// Changed keys that need a restart.
    QStringList restartOnly;
    /// The "logger" section to apply (empty when it stays).
    QJsonObject logger;
    /// Schedule entries no longer listed, and new ones.
    QJsonArray removed;
    QJsonArray added;
    /// The loader's new "keep-versions" (-1: every version stays), when it changed.
    std::optional<int> keepVersions;
};

/// Compares the running configuration with a new one read from the file; `table` holds
/// the logger names the default logger has (its names are fixed at the start).
Plan plan(const QJsonObject& running, const QJsonObject& loaded, const QStringList& table);

/// Reads `fileName` again and applies what can change live to `host`; false when the file
/// was refused. Logs the outcome.
bool reload(Host& host, const QString& fileName);

} // namespace Reload
