// SPDX-License-Identifier: MIT
#pragma once

struct ZanLibrarySetLink;

// Lets go of the bus plug-ins serving for the library set behind `link` (see ZanBusPlugin);
// called when that set is destroyed.
void zanReleaseServing(const ZanLibrarySetLink* link);
