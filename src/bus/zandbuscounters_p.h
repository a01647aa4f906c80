// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>

#include <atomic>

class ZanDefaultDbus;

// Per bus and bus address, the requests a subscriber served (returned true) or failed
// (returned false) since the bus was made.
//
// Counting costs the bus's request path no lock and no string comparison: each thread counts
// into cells of its own (one writer per cell: relaxed loads and stores, no locked
// instruction) and remembers the last cell it used together with the table key it was found
// under. The bus looks its cell up while it holds its table lock or the published copy of
// its table it read the entry from, passing the key of the table entry that answers; the
// key's data is shared by the cell, so it cannot be freed and reused meanwhile, and the same
// data means the same entry. Only a thread's first request to
// an entry (or one after another entry) takes the registry's mutex. Reading sums every
// thread's cells under that mutex. Cells live as long as their bus: zanDropCounts() frees
// them and makes every thread look its cell up again, so a new bus at a dead one's memory
// starts at zero.
struct ZanDbusCell
{
    explicit ZanDbusCell(const QString& key)
        : key(key)
    {}

    // The table key the owning thread last found this cell under; only that thread uses it.
    QString key;
    std::atomic<quint64> served{0};
    std::atomic<quint64> failed{0};
};

struct ZanDbusCounts
{
    quint64 served = 0;
    quint64 failed = 0;
};

/// The calling thread's cell for the table entry with `key`; the caller holds the bus's lock,
/// or the published copy of its table that `key` belongs to.
ZanDbusCell* zanRequestCell(const ZanDefaultDbus* bus, const QString& key);

inline void zanCountRequest(ZanDbusCell* cell, bool served)
{
    std::atomic<quint64>& counter = served ? cell->served : cell->failed;
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

QHash<QString, ZanDbusCounts> zanRequestCounts(const ZanDefaultDbus* bus);
void zanDropCounts(const ZanDefaultDbus* bus);
