// SPDX-License-Identifier: MIT
// Registers every default service's pointer type under its TypeName when the library is
// loaded, before any code has used the classes, so the emitter can create them by name. They
// are registered here, in one place, so their meta-type ids follow the order of the table
// below whatever order the linker gives the source files' initialisers; each TypeName is a
// constant, set before any initialiser runs.
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultTempFile.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <QMetaType>

namespace {

template <class... Services> bool registerInOrder()
{
    (qRegisterMetaType<Services*>(Services::TypeName), ...);
    return true;
}

[[maybe_unused]] const bool registered =
    registerInOrder<ZanDefaultConfig, ZanDefaultEmitter, ZanDefaultLogger, ZanDefaultLoader,
                    ZanDefaultTempFile, ZanDefaultJobPoolSet, ZanDefaultThreadPoolSet, ZanDefaultContext,
                    ZanDefaultDbus, ZanDefaultScheduler>();

} // namespace
