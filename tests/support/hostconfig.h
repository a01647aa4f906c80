// SPDX-License-Identifier: MIT
#pragma once

// The example host's configuration file for a test: examples/host.json with the test's own
// "zanhost" section and its deployed and hot-deploy folders (the host would take relative
// names from its own folder). The members of `sections` replace top-level sections, except
// "loader", whose members are merged.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// Writes it to `to`; false when host.json cannot be read or `to` cannot be written.
bool writeHostConfig(const QString& hostJson, const QString& to, const QString& folder,
                     const QJsonObject& hostSection, const QJsonObject& sections = QJsonObject());

// A scratch folder for one run of the host: its "deployed" folder holding a copy of `plugin`
// named `name`, and an empty "hot-deploy" folder. The caller owns it (removed with it); null
// when a folder cannot be made or the copy fails.
std::unique_ptr<QTemporaryDir> makeHostFolder(const QString& plugin, const QString& name);

// Sends one request line on a running host's standard input and returns its answer line,
// parsed (empty when none comes within the test time-out).
QJsonObject askStandardInput(QProcess* host, const QByteArray& line);
