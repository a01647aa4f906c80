// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultContext.h>

#include <zanbase/ZanContextDelegate.h>

#include "../core/zanplatform_p.h"

#include <QHash>

#include <atomic>
#include <unordered_map>

const char* const ZanDefaultContext::TypeName = "ZanDefaultContext*";

namespace {

std::atomic<quint64> nextSerial{1};

using Table = QHash<int, QVariant>;

// Every table of the calling thread: the service's serial -> (user type -> value), plus the
// table of the service the thread used last (most threads use one), so that a call usually
// skips the outer lookup. std::unordered_map keeps a table in place when others are added.
struct ThreadTables
{
    std::unordered_map<quint64, Table> bySerial;
    quint64 lastSerial = 0;
    Table* last = nullptr;

    Table* find(quint64 serial)
    {
        if (last && lastSerial == serial)
            return last;
        const auto found = bySerial.find(serial);
        if (found == bySerial.end())
            return nullptr;
        lastSerial = serial;
        return last = &found->second;
    }
};

// Reached on every call (the row "context save+load" of scripts/bench.sh is about a fifth
// slower in the default thread-local model). The tables are made by the thread's first save
// and freed when the thread ends, whether or not the services that filled them still exist;
// `gone` stays readable after that, so a service destroyed late in a thread's exit does not
// touch them. (QThreadStorage would leak a thread's data once its storage object is gone, and
// would hand the slot, data included, to the next storage object made.)
ZAN_HOT_THREAD_LOCAL ThreadTables* threadTables = nullptr;
ZAN_HOT_THREAD_LOCAL bool gone = false;

struct TablesRelease
{
    bool armed = false;
    ~TablesRelease()
    {
        delete threadTables;
        threadTables = nullptr;
        gone = true;
    }
};

thread_local TablesRelease tablesRelease;

} // namespace

ZanDefaultContext::ZanDefaultContext()
    : serial(nextSerial++)
{}

ZanDefaultContext::~ZanDefaultContext()
{
    // Tables of other threads go when those threads end; they can no longer be reached.
    if (ThreadTables* tables = threadTables) {
        if (tables->lastSerial == serial)
            tables->last = nullptr;
        tables->bySerial.erase(serial);
    }
}

bool ZanDefaultContext::load0(QVariant& value)
{
    ThreadTables* tables = threadTables;
    if (!value.isValid() || !tables)
        return false;
    const Table* table = tables->find(serial);
    if (!table)
        return false;
    const auto entry = table->constFind(value.userType());
    if (entry == table->constEnd())
        return false;
    value = *entry;
    return true;
}

bool ZanDefaultContext::save0(QVariant& value)
{
    if (!value.isValid() || gone)
        return false;
    ThreadTables* tables = threadTables;
    if (!tables) {
        tablesRelease.armed = true;
        tables = threadTables = new ThreadTables;
    }
    Table* table = tables->find(serial);
    if (!table) {
        table = &tables->bySerial[serial];
        tables->lastSerial = serial;
        tables->last = table;
    }
    table->insert(value.userType(), value);
    return true;
}

ZanEmitter* ZanDefaultContext::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanContextDelegate>(this, emitter);
}
