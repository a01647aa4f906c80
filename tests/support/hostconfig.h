// SPDX-License-Identifier: MIT
#pragma once

// The example host's configuration file for a test: examples/host.json with the test's own
// "zanhost" section and its deployed and hot-deploy folders (the host would take relative
// names from its own folder). The members of `sections` replace top-level sections, except
// "loader", whose members are merged.
#include <QJsonObject>
#include <QString>

// Writes it to `to`; false when host.json cannot be read or `to` cannot be written.
bool writeHostConfig(const QString& hostJson, const QString& to, const QString& folder,
                     const QJsonObject& hostSection, const QJsonObject& sections = QJsonObject());

// Makes the host's "deployed" and "hot-deploy" folders in `folder` and copies `plugin` into
// the deployed folder as `name`; false when a folder cannot be made or the copy fails.
bool prepareHostFolder(const QString& folder, const QString& plugin, const QString& name);
