#include <zanbase/ZanDefaultContext.h>

#include <zanbase/ZanContextDelegate.h>

#include "../core/zanregistration_p.h"

#include <QHash>

#include <atomic>

const char* const ZanDefaultContext::TypeName = zanRegisterTypeName<ZanDefaultContext>("ZanDefaultContext*");

namespace {

std::atomic<quint64> nextSerial{1};

enum class StorageState
{
    Unused,
    Live,
    Gone
};

// Set by ThreadTables itself; a trivially destructible flag stays readable after the tables of
// its thread are destroyed, so a service destroyed late in a thread's exit does not touch them.
thread_local StorageState storageState = StorageState::Unused;

// Every table of the calling thread: the service's serial -> (user type -> value). The C++
// runtime frees it when the thread ends, whether or not the services that filled it still exist.
// (QThreadStorage would leak a thread's data once its storage object is gone, and would hand the
// slot, data included, to the next storage object made.)
struct ThreadTables
{
    ThreadTables() { storageState = StorageState::Live; }
    ~ThreadTables() { storageState = StorageState::Gone; }
    QHash<quint64, QHash<int, QVariant>> bySerial;
};

thread_local ThreadTables threadTables;

} // namespace

ZanDefaultContext::ZanDefaultContext()
    : serial(nextSerial++)
{}

ZanDefaultContext::~ZanDefaultContext()
{
    // Tables of other threads go when those threads end; they can no longer be reached.
    if (storageState == StorageState::Live)
        threadTables.bySerial.remove(serial);
}

bool ZanDefaultContext::load0(QVariant& value)
{
    if (!value.isValid() || storageState != StorageState::Live)
        return false;
    const auto table = threadTables.bySerial.constFind(serial);
    if (table == threadTables.bySerial.constEnd())
        return false;
    const auto entry = table->constFind(value.userType());
    if (entry == table->constEnd())
        return false;
    value = *entry;
    return true;
}

bool ZanDefaultContext::save0(QVariant& value)
{
    if (!value.isValid() || storageState == StorageState::Gone)
        return false;
    threadTables.bySerial[serial].insert(value.userType(), value);
    return true;
}

ZanEmitter* ZanDefaultContext::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanContextDelegate>(this, emitter);
}
