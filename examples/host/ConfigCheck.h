// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfigCheck.h>

#include <QJsonObject>
#include <QString>
#include <QVector>

class ZanLoader;

/*
 * The host's side of the configuration check: the keys of its own "zanhost" section beside the
 * library's, the warnings it writes when it reads its file (at a start and at a reload), and
 * the commands that look at a file without starting anything. The library's services say
 * nothing new: every line here is the host's.
 *
 * Stateless; the warnings go through Qt's message logging, from the main thread.
 */
namespace ConfigCheck {

/// The keys of the "zanhost" section.
QVector<ZanConfigCheck::Key> hostKeys();

/// Writes each finding of `configuration` as one warning "zanhost: FINDING".
void warn(const QJsonObject& configuration);

/// One warning for each name of the "loader" section's "load-list" that `loader` has not
/// loaded: the loader itself skips such a name without a word.
void warnNotLoaded(const QJsonObject& configuration, ZanLoader* loader);

/// zanhost --check-config FILE: prints every finding on standard output, one a line, and
/// starts nothing. 0 when the file is fine, 1 when a key would be ignored or a value replaced,
/// 2 when the file would not start the host.
int run(const QString& fileName);

/// zanhost --config-keys: the Markdown table of every key, library's and host's.
int printTable();

/// Whether a running host takes a change of `key` of `section` on reload, as the description
/// of the keys says; false for a key it does not describe.
bool live(const QString& section, const QString& key);

/// The list of keys the --help text ends with.
QString helpText();

} // namespace ConfigCheck
