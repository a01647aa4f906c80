// SPDX-License-Identifier: MIT
#pragma once

#include "ZanNatsService.h"

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanObject.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>

#include <QSharedPointer>

class ZanNatsLink;

/*
 * The root object of the cluster bridge plug-in "zannats.dll". Injection gives it the
 * logger, the bus and the configuration, in that order; the configuration's "nats" section
 * starts it: it connects to the cluster, answers the exported names there, and binds on the
 * local bus a forwarder at //NAME for every imported name and one at //node for
 * node-addressed requests (//node/NODE/HOST/PATH) and shared broadcasts, and one at
 * //zannats/claim for the activities that run once across the cluster. Then it binds a
 * ZanNatsServiceDelegate for itself, so a newer version of the plug-in takes over from it.
 *
 * Ownership: the delegate it binds owns it; it owns its link to the cluster together with
 * its forwarders, which the bus holds weakly. Destroying it (unload, hot deploy of a newer
 * version, the host's shutdown) drains and closes the connection before it goes.
 *
 * Thread-safety: the properties are written while the plug-in is loaded; the forwarders and
 * status() may then be called from any thread.
 */
class ZanNatsBridge : public ZanObject, public ZanNatsService, public ZanStatus
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.nats.Bridge")
    Q_INTERFACES(ZanNatsService ZanStatus)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)
    Q_PROPERTY(ZanConfig* zanConfig READ getSetZanConfig WRITE getSetZanConfig)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    ZanNatsBridge();
    ~ZanNatsBridge() override;

    /// What the introspection shows of the bridge: the same as ZanNatsService's status.
    QJsonObject status() override { return status0(); }

protected:
    QJsonObject status0() override;

    ZanLogger* getSetZanLogger(ZanLogger* value = nullptr);
    ZanDbus* getSetZanDbus(ZanDbus* value = nullptr);
    /// The first non-null configuration starts the bridge; later writes are ignored.
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    void start(const QJsonObject& section);

    ZanLogger* logger = nullptr;
    ZanDbus* dbus = nullptr;
    bool configured = false;
    QSharedPointer<ZanNatsLink> link;
    QSharedPointer<ZanDbusSubscriber> importer;
    QSharedPointer<ZanDbusSubscriber> nodeForwarder;
    QSharedPointer<ZanDbusSubscriber> claimDesk;
    ZanSelfBinding selfBinding;
};
