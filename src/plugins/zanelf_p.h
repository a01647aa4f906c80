// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The length an ELF file has once it is whole: the end of its section header table, which
// the linker writes last, at the end of the file. -1 for a file that is not ELF (no ELF
// magic, or unreadable), so other formats are judged by other means; -1 for every file in a
// build that reads no ELF (zanelf_portable.cpp), where ELF files are judged by those means
// too. A file that starts like ELF but is too short to hold its header needs at least the
// header's length.
qint64 zanElfCompleteSize(const QString& path);
