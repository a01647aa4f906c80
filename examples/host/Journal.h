// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QtGlobal>

/*
 * Log lines for the journal. When systemd connects standard error to the journal, it says so
 * in JOURNAL_STREAM ("device:inode" of that stream); each line written there may then begin
 * with the syslog priority "<N>" the journal files it under, so `journalctl -p warning`
 * shows the warnings. Stateless: any thread.
 */
namespace Journal {

/// Whether standard error is the stream JOURNAL_STREAM names (read at each call).
bool isStandardError();

/// `text` with the syslog priority of `type` before each of its lines: debug 7, info 6,
/// warning 4, critical 3, fatal 2.
QByteArray withPriority(QtMsgType type, const QByteArray& text);

} // namespace Journal
