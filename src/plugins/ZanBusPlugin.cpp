// SPDX-License-Identifier: MIT
#include <zanbase/ZanBusPlugin.h>

#include <zanbase/ZanLibrary.h>

#include "../core/zanowner_p.h"
#include "../wiring/zaninjection_p.h"
#include "zanlibrarysetlink_p.h"

#include <QUrl>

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
    // The bus holds subscribers weakly: the owner made here is kept by the library set.
    const QSharedPointer<QObject> self = zanOwnerOf(this);
    if (!self)
        return zanDbus;
    const QSharedPointer<ZanDbusSubscriber> subscriber = qSharedPointerDynamicCast<ZanDbusSubscriber>(self);
    ZanDbus::bind(dbus, QUrl(QLatin1String("//") + busHost), subscriber.toWeakRef());
    // The older version answers until this one's injection has finished.
    zanReleaseAfterInjection(library->set->serve(busHost, self));
    return zanDbus;
}
