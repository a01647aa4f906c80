// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanLibrary;

/*
 * The plug-in loader service: loads plug-in libraries by name, one library set per family, and
 * finds loaded ones.
 *
 * Every operation has a public static wrapper that takes the service first and tolerates a null
 * service: it then returns the null result and does nothing else. The wrappers take no lock;
 * the implementation is responsible for its own thread-safety.
 */
class ZANBASE_EXPORT ZanLoader
{
public:
    static QSharedPointer<ZanLibrary> loaded(ZanLoader* self, QString name)
    {
        return self ? self->loaded0(name) : QSharedPointer<ZanLibrary>();
    }
    static QSharedPointer<ZanLibrary> load(ZanLoader* self, QString name)
    {
        return self ? self->load0(name) : QSharedPointer<ZanLibrary>();
    }

protected:
    // Slot order: the operations as listed, then the destructor.
    virtual QSharedPointer<ZanLibrary> loaded0(QString name) = 0;
    virtual QSharedPointer<ZanLibrary> load0(QString name) = 0;

public:
    virtual ~ZanLoader();
};

Q_DECLARE_INTERFACE(ZanLoader, "zanbase::ZanLoader")
Q_DECLARE_METATYPE(ZanLoader*)
