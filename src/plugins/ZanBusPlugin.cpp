// SPDX-License-Identifier: MIT
#include <zanbase/ZanBusPlugin.h>

#include <zanbase/ZanLibrary.h>

#include "../core/zanowner_p.h"
#include "../wiring/zaninjection_p.h"
#include "zanbusplugin_p.h"

#include <QHash>
#include <QMutex>
#include <QUrl>

namespace {
// The version serving each bus host, per library set: what keeps a bus plug-in alive.
struct Serving
{
    QMutex mutex;
    QHash<const ZanLibrarySetLink*, QHash<QString, QSharedPointer<QObject>>> table;
};

// Never destroyed: sets may be destroyed by other objects' destructors at process exit.
Serving& serving()
{
    static Serving* const table = new Serving;
    return *table;
}
} // namespace

void zanReleaseServing(const ZanLibrarySetLink* link)
{
    QHash<QString, QSharedPointer<QObject>> retired;
    {
        Serving& s = serving();
        QMutexLocker locker(&s.mutex);
        retired = s.table.take(link);
    }
    // Released here, outside the lock: a plug-in's destructor may do anything.
}

ZanBusPlugin::ZanBusPlugin(QString host, QObject* parent)
    : ZanObject(parent)
    , busHost(std::move(host))
{}

ZanBusPlugin::~ZanBusPlugin() = default;

ZanLogger* ZanBusPlugin::getSetZanLogger(ZanLogger* logger)
{
    if (logger)
        zanLogger = logger;
    return zanLogger;
}

ZanDbus* ZanBusPlugin::getSetZanDbus(ZanDbus* dbus)
{
    if (!dbus || zanDbus)
        return zanDbus;
    zanDbus = dbus;
    const QSharedPointer<ZanLibrary> library = *this;
    if (!library || !library->set || busHost.isEmpty())
        return zanDbus;
    // The bus holds subscribers weakly: the owner made here is kept in the table above.
    const QSharedPointer<QObject> self = zanOwnerOf(this);
    if (!self)
        return zanDbus;
    const QSharedPointer<ZanDbusSubscriber> subscriber = qSharedPointerDynamicCast<ZanDbusSubscriber>(self);
    ZanDbus::bind(dbus, QUrl(QLatin1String("//") + busHost), subscriber.toWeakRef());
    QSharedPointer<QObject> previous;
    {
        Serving& s = serving();
        QMutexLocker locker(&s.mutex);
        QSharedPointer<QObject>& slot = s.table[library->set.data()][busHost];
        previous = slot;
        slot = self;
    }
    // The older version answers until this one's injection has finished.
    zanReleaseAfterInjection(std::move(previous));
    return zanDbus;
}
