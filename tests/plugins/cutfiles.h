// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// Whether a plug-in file cut short is told from a whole one before Qt loads it: by reading it
// as ELF (ZANBASE_ELF_READING, the library's choice at configure time), or without that on
// Qt 5, which finds no metadata in a cut ELF file and whose loader does not map one. Qt 6
// finds the metadata in a file's first pages and maps a cut file, so a build that reads no ELF
// may take and load a cut file there: the cases that hand over cut files run only where this
// holds.
#if defined(ZANBASE_ELF_READING) || QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
constexpr bool cutFilesTold = true;
#else
constexpr bool cutFilesTold = false;
#endif
