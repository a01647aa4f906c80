// SPDX-License-Identifier: MIT
#pragma once

// Shared by the fuzz targets: the application they run in, a scratch folder that fuzz input
// can never leave, and helpers to cut an input into parts.
//
// Everything here is used from the fuzzing thread only.

#include "support/restorers.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QTemporaryDir>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace zanfuzz {

/// Creates the QCoreApplication once (named "zanfuzz"), silences Qt's message output unless
/// ZANFUZZ_VERBOSE is set (fatal messages still end the process) and points TMPDIR at a scratch root of its
/// own, so nothing the services do with the default temporary folder reaches the real one.
void ensureApplication();

/// The scratch root made by ensureApplication(); removed when the process ends.
QString scratchRoot();

/// Every string of `value`, at any depth, turned into an absolute path under `base`: path
/// components "", "." and ".." are dropped, so the result can never name anything outside
/// `base`. Other values are kept.
QJsonValue confine(const QJsonValue& value, const QString& base);

/// The configuration with its "loader" and "filesystem" sections confined to `base`
/// (see confine); the names of "load-list" stay names without separators, and
/// "temporary-fn-template" is kept as given. Other sections are kept.
QJsonObject confineConfiguration(const QJsonObject& configuration, const QString& base);

/// A fresh folder under the scratch root for one input, with the folders a configuration
/// usually names ("deployed", "hot-deploy", "tmp", "lib") and, in "deployed", a link
/// "<name>.dll" to each plug-in file given. Removed with the object.
class Scratch
{
public:
    explicit Scratch(const QList<QPair<QString, QString>>& plugins = {});
    ~Scratch();
    QString path() const;

private:
    QTemporaryDir* dir;
};

/// Keeps what the services change process-wide (Qt's library paths, PATH, the default
/// logging category's levels) and puts it back when destroyed, so one input does not change
/// what the next one meets.
class ProcessState
{
    RestoreLibraryPaths libraryPaths;
    RestoreEnvironment path{"PATH"};
    RestoreLoggingSwitches switches;
};

/// Lets the event loop finish what was deleted later (unloaded plug-ins, pool threads).
void settle();

/// The input cut at every newline (the newlines dropped).
QList<QByteArray> lines(const uint8_t* data, size_t size);

/// Ends the process with a message when `condition` is false: a broken invariant is a finding.
void require(bool condition, const char* what);

/// Ends the process unless `written` is `expected` lines, each a JSON object.
void requireAnswers(const QByteArray& written, int expected);

} // namespace zanfuzz
