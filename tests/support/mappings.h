// SPDX-License-Identifier: MIT
#pragma once

// What this process holds of a folder's files, read from /proc/self: what it maps, and the
// disk space the files use, removed ones still mapped included.
#include <QStringList>

// The distinct paths under `folder` (its absolute path) with at least one mapping, each once,
// a deleted file under the name it had (the kernel's " (deleted)" left off).
QStringList mappedFiles(const QString& folder);

// The used space of the file system holding `path` (statvfs), in bytes; -1 when unknown.
qint64 usedBytes(const QString& path);

// Without a file system of one's own: the blocks of `folder`'s files plus those of its removed
// files this process still maps, each file once, in bytes. A removed file is reached through
// /proc/self/map_files, which takes CAP_SYS_ADMIN; without it each removed file counts as much
// as the largest file in the folder (for a folder of copies of one plug-in).
qint64 heldBytes(const QString& folder);
