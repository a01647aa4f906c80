#include "zandbuscounters_p.h"

#include <QMutex>

#include <atomic>
#include <memory>

namespace {

struct Cell
{
    std::atomic<quint64> served{0};
    std::atomic<quint64> failed{0};
};

// The last cell a thread counted into. The thread's cells are told apart from other
// threads' by the address of this record, which is unique while the thread runs; a later
// thread that gets the same address takes over the cells of one that has ended, which no
// longer writes them.
struct LastCell
{
    const ZanDefaultDbus* bus = nullptr;
    quint64 generation = 0;
    QString address;
    Cell* cell = nullptr;
};

// Address -> (thread record -> cell), per bus.
using Cells = QHash<QString, QHash<const LastCell*, std::shared_ptr<Cell>>>;

QMutex registryMutex;
QHash<const ZanDefaultDbus*, Cells> registry;
// Raised (under registryMutex) whenever a bus's cells are freed: every remembered cell is
// then looked up again.
std::atomic<quint64> generation{0};

thread_local LastCell lastCell;

} // namespace

void zanCountRequest(const ZanDefaultDbus* bus, const QString& address, bool served)
{
    LastCell& last = lastCell;
    if (last.bus != bus || last.generation != generation.load(std::memory_order_acquire) ||
        last.address != address) {
        QMutexLocker locker(&registryMutex);
        std::shared_ptr<Cell>& cell = registry[bus][address][&last];
        if (!cell)
            cell = std::make_shared<Cell>();
        last.bus = bus;
        last.generation = generation.load(std::memory_order_relaxed);
        last.address = address;
        last.cell = cell.get();
    }
    (served ? last.cell->served : last.cell->failed).fetch_add(1, std::memory_order_relaxed);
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
