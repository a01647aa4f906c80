// SPDX-License-Identifier: MIT
#include "zanprocess_p.h"

// Without the Linux code the process's figures are unknown: the metrics leave them out.
ZanProcessFigures zanProcessFigures()
{
    return {};
}
