// SPDX-License-Identifier: MIT
#pragma once

#include "../core/zanhazard_p.h"
#include "zandbustable_p.h"

#include <QHash>
#include <QStringView>

#include <atomic>
#include <cstddef>

struct ZanDbusGeneration;

// The bus's table and what its lock-free readers reach it through (see ZanDefaultDbus.cpp).
// Ownership: the bus's own, made and destroyed with it; the generation in `published` is
// retired when the bus goes, and the nodes of older roots go with the last generation.
// Thread-safety: `published` is read by any thread through a hazard pointer; everything else
// only under the bus's mutex.
struct ZanDefaultDbusPrivate
{
    ZanDefaultDbusPrivate();

    ZanDbusGarbage& garbage();

    // The generation find and invoke read without the lock: the same as `current`, as a hazard
    // pointer's source.
    std::atomic<ZanHazardNode*> published{nullptr};
    const ZanDbusTrie::Node* root = nullptr;
    size_t size = 0;
    ZanDbusGeneration* current;
    // Entries whose subscriber went, by their address (the entry's own text), with their counts.
    QHash<QStringView, ZanDbusEntry*> unbound;
};
