// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QSharedPointer>
#include <QString>

class ZanLibrary;

/**
 * The plug-in loader service: loads plug-in libraries by name, one library set per family, and
 * finds loaded ones.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * QSharedPointer<ZanLibrary> greeter = ZanLoader::load(zanLoader, QStringLiteral("greeter"));
 * if (!greeter)
 *     qWarning("greeter: not loaded (see the log)");
 * @endcode
 */
class ZANBASE_EXPORT ZanLoader
{
public:
    /** The current version of the loaded library @p name; null when none is loaded. */
    static QSharedPointer<ZanLibrary> loaded(ZanLoader* self, QString name)
    {
        return self ? self->loaded0(name) : QSharedPointer<ZanLibrary>();
    }
    /**
     * Loads the library @p name ("NAME.dll" in the library paths) unless it is loaded, and
     * returns its current version; null when it cannot be loaded or the service is null.
     */
    static QSharedPointer<ZanLibrary> load(ZanLoader* self, QString name)
    {
        return self ? self->load0(name) : QSharedPointer<ZanLibrary>();
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What loaded() calls. */
    virtual QSharedPointer<ZanLibrary> loaded0(QString name) = 0;
    /** What load() calls. */
    virtual QSharedPointer<ZanLibrary> load0(QString name) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanLoader();
};

Q_DECLARE_INTERFACE(ZanLoader, "zanbase::ZanLoader")
Q_DECLARE_METATYPE(ZanLoader*)
