// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitter.h>

/**
 * The ZanEmitter delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanEmitterDelegate : public ZanDelegate, public ZanEmitter
{
public:
    /** Shares the caller's ownership of @p object. */
    explicit ZanEmitterDelegate(QSharedPointer<QObject> object);
    /** Lets go of the current reference. */
    ~ZanEmitterDelegate() override;

protected:
    QSharedPointer<ZanReference> bind0(QSharedPointer<ZanDelegate> delegate) override;
    QObject* zanemit0(const char* typeName, QGenericArgument val0, QGenericArgument val1,
                      QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                      QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                      QGenericArgument val8, QGenericArgument val9) override;
    QObject* inject0(QObject* object) override;

private:
    Q_DISABLE_COPY(ZanEmitterDelegate)
};
