// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// The version stamp in a deployed file's name, and the order of a family's versions.
//
// A stamp, "yyyyMMdd-hhmmsszzz", is the time the file was moved into the deployed folder in
// UTC. The host's local time would misorder versions: a zone east of another one, or the hour
// of a daylight-saving fall-back that runs twice, makes a later version's stamp sort before an
// earlier one. UTC has neither, so stamps of one folder compare as the deploys happened
// whatever zone each was made under.
//
// A family's versions are ordered by their stamps, not their names: a version deployed under a
// dotted name ("greeter.v2.dll" becomes "greeter.v2.STAMP.dll") sorts by its stamp among
// "greeter.STAMP.dll" ones, where by name it would come after all of them. Versions without a
// stamp (a dotted name left as it came, before every deployed file was stamped) come first,
// by name. Stamps made before stamps were UTC are local times; among themselves they sort as
// they did.
//
// Plain functions of their arguments, safe to call from any thread.

// The stamp of `utcMSecs` (milliseconds since the epoch): ASCII digits whatever the locale.
QString zanVersionStamp(qint64 utcMSecs);

// The time of the stamp that the file or library name `name` carries as its last dotted part
// (the suffix ".dll", any case, left out), as milliseconds since the epoch; false when it
// carries none: a plain name, or a last part that is no valid stamp.
bool zanVersionStampTime(const QString& name, qint64* utcMSecs);

// `files`, file names of one family's versions, oldest first: those without a stamp by name,
// then the stamped ones by stamp, equal stamps by name.
QStringList zanDeployOrder(const QStringList& files);
