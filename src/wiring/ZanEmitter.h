// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QGenericArgument>
#include <QObject>
#include <QSharedPointer>

class ZanDelegate;
class ZanReference;

/**
 * The wiring service: binds one interface delegate per interface, injects the bound delegates
 * into the interface-typed properties of objects and creates objects by meta-type name.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * // A service made by name is injected and binds itself for its interface:
 * ZanEmitter::zanemit(zanEmitter, ZanDefaultLogger::TypeName);
 * // component declares Q_PROPERTY(ZanLogger* zanLogger MEMBER zanLogger):
 * ZanEmitter::inject(zanEmitter, component); // component->zanLogger is the logger's delegate
 * @endcode
 */
class ZANBASE_EXPORT ZanEmitter
{
public:
    /**
     * Binds @p delegate for its interface, redirecting the delegate already bound for it
     * (hot swap); returns the previous reference, null when there was none.
     */
    static QSharedPointer<ZanReference> bind(ZanEmitter* self, QSharedPointer<ZanDelegate> delegate)
    {
        return self ? self->bind0(delegate) : QSharedPointer<ZanReference>();
    }
    /**
     * Creates an object of the registered meta-type @p typeName (e.g. a TypeName of a default
     * service) with up to ten constructor arguments and injects it; null when it cannot be
     * made or the service is null.
     */
    static QObject*
    zanemit(ZanEmitter* self, const char* typeName, QGenericArgument val0 = QGenericArgument(),
            QGenericArgument val1 = QGenericArgument(), QGenericArgument val2 = QGenericArgument(),
            QGenericArgument val3 = QGenericArgument(), QGenericArgument val4 = QGenericArgument(),
            QGenericArgument val5 = QGenericArgument(), QGenericArgument val6 = QGenericArgument(),
            QGenericArgument val7 = QGenericArgument(), QGenericArgument val8 = QGenericArgument(),
            QGenericArgument val9 = QGenericArgument())
    {
        return self ? self->zanemit0(typeName, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9)
                    : nullptr;
    }
    /**
     * Writes the bound delegates into @p object's interface-typed properties and returns
     * @p object (also for a null service, which writes nothing).
     */
    static QObject* inject(ZanEmitter* self, QObject* object)
    {
        return self ? self->inject0(object) : object;
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What bind() calls. */
    virtual QSharedPointer<ZanReference> bind0(QSharedPointer<ZanDelegate> delegate) = 0;
    /** What zanemit() calls. */
    virtual QObject* zanemit0(const char* typeName, QGenericArgument val0, QGenericArgument val1,
                              QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                              QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                              QGenericArgument val8, QGenericArgument val9) = 0;
    /** What inject() calls. */
    virtual QObject* inject0(QObject* object) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanEmitter();
};

Q_DECLARE_INTERFACE(ZanEmitter, "zanbase::ZanEmitter")
Q_DECLARE_METATYPE(ZanEmitter*)
