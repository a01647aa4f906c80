// SPDX-License-Identifier: MIT
// Where plug-ins are not ELF files, or where the build leaves ELF reading out: no format is
// read, so no file is known to be whole before it loads, and a dropped file waits for the
// quiet time (see the hot deploy's complete()).
#include "zanelf_p.h"

qint64 zanElfCompleteSize(const QString& path)
{
    Q_UNUSED(path)
    return -1;
}
