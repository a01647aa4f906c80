// SPDX-License-Identifier: MIT
#include "zandbuscounters_p.h"

#include <QMutex>

#include <memory>

namespace {

// The last cell a thread counted into. Plain data, so reaching it costs one thread-local
// lookup and no initialisation check. The thread's cells are told apart from other threads'
// by the address of this record, which is unique while the thread runs; a later thread that
// gets the same address takes over the cells of one that has ended, which no longer writes
// them.
struct LastCell
{
    const ZanDefaultDbus* bus;
    quint64 generation;
    ZanDbusCell* cell;
    // The text of the cell's key, which the cell's own copy of the key keeps alive (and so
    // unique) while the cell has that key: compared with the entry's key by address, without
    // reading through the cell.
    const QChar* key;
};

// Address -> (thread record -> cell), per bus.
using Cells = QHash<QString, QHash<const LastCell*, std::shared_ptr<ZanDbusCell>>>;

QMutex registryMutex;
QHash<const ZanDefaultDbus*, Cells> registry;
// Raised (under registryMutex) whenever a bus's cells are freed: every remembered cell is
// then looked up again.
std::atomic<quint64> generation{0};

thread_local LastCell lastCell = {nullptr, 0, nullptr, nullptr};

Q_NEVER_INLINE ZanDbusCell* findCell(LastCell& last, const ZanDefaultDbus* bus, const QString& key)
{
    QMutexLocker locker(&registryMutex);
    std::shared_ptr<ZanDbusCell>& cell = registry[bus][key][&last];
    if (!cell)
        cell = std::make_shared<ZanDbusCell>(key);
    // The entry may have been bound anew since: remember the key it has now.
    cell->key = key;
    last.bus = bus;
    last.generation = generation.load(std::memory_order_relaxed);
    last.cell = cell.get();
    last.key = cell->key.constData();
    return last.cell;
}

} // namespace

ZanDbusCell* zanRequestCell(const ZanDefaultDbus* bus, const QString& key)
{
    LastCell& last = lastCell;
    if (last.bus == bus && last.generation == generation.load(std::memory_order_acquire) &&
        last.key == key.constData())
        return last.cell;
    return findCell(last, bus, key);
}

QHash<QString, ZanDbusCounts> zanRequestCounts(const ZanDefaultDbus* bus)
{
    QHash<QString, ZanDbusCounts> counts;
    QMutexLocker locker(&registryMutex);
    const Cells cells = registry.value(bus);
    for (auto address = cells.cbegin(); address != cells.cend(); ++address) {
        ZanDbusCounts& sum = counts[address.key()];
        for (const auto& cell : address.value()) {
            sum.served += cell->served.load(std::memory_order_relaxed);
            sum.failed += cell->failed.load(std::memory_order_relaxed);
        }
    }
    return counts;
}

void zanDropCounts(const ZanDefaultDbus* bus)
{
    QMutexLocker locker(&registryMutex);
    if (registry.remove(bus))
        generation.fetch_add(1, std::memory_order_release);
}
