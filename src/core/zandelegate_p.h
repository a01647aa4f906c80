// SPDX-License-Identifier: MIT
#pragma once

#include "zanhazard_p.h"

#include <QObject>

#include <atomic>

/// A delegate's private half: what its calls read without the delegate's lock.
///
/// Ownership: owned by its ZanDelegate. The slot `current` points at belongs to the delegate
/// while it is current, and to the reclaimer once retired.
///
/// Thread-safety: both fields are read by calls on any thread; `current` is exchanged under
/// the delegate's mutex (or by a call that swaps in a copy made for the adopted cast), `cast`
/// is set once.
class ZanDelegatePrivate
{
public:
    using Cast = void* (*)(QObject*);

    explicit ZanDelegatePrivate(ZanHazardNode* initial)
        : current(initial)
    {}

    /// The slot calls reach: an immutable node with the reference, its object, and that object
    /// already cast for `cast`.
    std::atomic<ZanHazardNode*> current;
    /// The cast the delegate's calls use, adopted from its first call; null before.
    std::atomic<Cast> cast{nullptr};
};
