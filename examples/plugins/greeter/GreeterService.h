// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

/*
 * The greeter plug-in's own service interface, written the way the library's services are:
 * a static wrapper that tolerates a null service, a protected operation ending in 0, an
 * interface identifier and a pointer meta-type. A host or another plug-in receives it by
 * declaring a property of type GreeterService*.
 */
class Q_DECL_EXPORT GreeterService
{
public:
    static QString greeting(GreeterService* self, const QString& name)
    {
        return self ? self->greeting0(name) : QString();
    }

protected:
    virtual QString greeting0(const QString& name) = 0;

public:
    virtual ~GreeterService();
};

Q_DECLARE_INTERFACE(GreeterService, "zanbase.examples::GreeterService")
Q_DECLARE_METATYPE(GreeterService*)
