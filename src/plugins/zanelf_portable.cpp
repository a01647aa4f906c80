// SPDX-License-Identifier: MIT
// Where plug-ins are not ELF files, or where the build leaves ELF reading out: no format is
// read, so a dropped file is taken once Qt finds its plug-in metadata or once it has stopped
// changing (see the hot deploy's whole() and complete()), and a cut file is left to the
// system's loader to refuse.
#include "zanelf_p.h"

qint64 zanElfCompleteSize(const QString& path)
{
    Q_UNUSED(path)
    return -1;
}
