// SPDX-License-Identifier: MIT
#pragma once

// What of a folder's files this process has mapped, read from /proc/self/maps: the distinct
// paths under `folder` (its absolute path) with at least one mapping, each once, a deleted
// file under the name it had (the kernel's " (deleted)" left off).
#include <QStringList>

QStringList mappedFiles(const QString& folder);
