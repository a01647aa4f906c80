// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>

#include <QJsonObject>
#include <QObject>

/*
 * The cluster bridge's service interface: its state as JSON ("node", "connected",
 * "server"). Binding it in the emitter is how a newer version of the bridge takes over from
 * an older one: the older bridge, released by the bind, closes its connection.
 *
 * The static wrapper tolerates a null service. Thread-safety: as the implementation's.
 */
class ZanNatsService
{
public:
    static QJsonObject status(ZanNatsService* self) { return self ? self->status0() : QJsonObject(); }

protected:
    virtual QJsonObject status0() = 0;

public:
    virtual ~ZanNatsService();
};

Q_DECLARE_INTERFACE(ZanNatsService, "zanbase.nats::ZanNatsService")
Q_DECLARE_METATYPE(ZanNatsService*)

/*
 * Forwards ZanNatsService to whichever bridge is bound now. Built from a plain pointer, it
 * owns the bridge; any thread may call through it.
 */
class ZanNatsServiceDelegate : public ZanDelegate, public ZanNatsService
{
public:
    explicit ZanNatsServiceDelegate(QObject* object);
    ~ZanNatsServiceDelegate() override;

protected:
    QJsonObject status0() override;
};
