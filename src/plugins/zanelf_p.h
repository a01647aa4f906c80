// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Whether this build reads ELF files (zanelf_linux.cpp, chosen at configure time). Without it
// no plug-in file is known to be whole before it loads: hot deploy takes a dropped file only
// once it has stopped changing, and a cut file is left to the system's loader to refuse.
#ifdef ZANBASE_ELF_READING
constexpr bool zanElfReading = true;
#else
constexpr bool zanElfReading = false;
#endif

// The length an ELF file has once it is whole: the end of its section header table, which
// the linker writes last, at the end of the file. -1 for a file that is not ELF (no ELF
// magic, or unreadable), so other formats are judged by other means, and for every file in a
// build without ELF reading. A file that starts like ELF but is too short to hold its header
// needs at least the header's length.
qint64 zanElfCompleteSize(const QString& path);
