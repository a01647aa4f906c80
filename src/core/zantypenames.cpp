// SPDX-License-Identifier: MIT
// Registers every default service's pointer type under its TypeName when the library is
// loaded, before any code has used the classes, so the emitter can create them by name. They
// are registered here, in one place, so their meta-type ids follow the order of the table
// below whatever order the linker gives the source files' initialisers; each TypeName is a
// constant, set before any initialiser runs.
// The interface pointer types are registered here too, after them: a type Qt 5 first meets in
// a plug-in (a property of a service not bound yet) would otherwise be registered with helper
// functions of the plug-in's own code, and Qt would call into that code after the plug-in is
// unloaded.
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

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanContext.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanJobPoolSet.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanScheduler.h>
#include <zanbase/ZanTempFile.h>
#include <zanbase/ZanThreadPoolSet.h>

#include <QMetaType>

namespace {

template <class... Services> bool registerInOrder()
{
    (qRegisterMetaType<Services*>(Services::TypeName), ...);
    return true;
}

template <class... Interfaces> bool registerInterfaces()
{
    (qRegisterMetaType<Interfaces*>(), ...);
    return true;
}

[[maybe_unused]] const bool registered =
    registerInOrder<ZanDefaultConfig, ZanDefaultEmitter, ZanDefaultLogger, ZanDefaultLoader,
                    ZanDefaultTempFile, ZanDefaultJobPoolSet, ZanDefaultThreadPoolSet, ZanDefaultContext,
                    ZanDefaultDbus, ZanDefaultScheduler>() &&
    registerInterfaces<ZanConfig, ZanEmitter, ZanLogger, ZanLoader, ZanTempFile, ZanJobPoolSet,
                       ZanThreadPoolSet, ZanContext, ZanDbus, ZanScheduler>();

} // namespace
