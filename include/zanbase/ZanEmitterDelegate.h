// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitter.h>

/*
 * Implements ZanEmitter by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanEmitter wrappers.
 *
 * Ownership: built from a QSharedPointer<QObject>, it shares the caller's ownership.
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanEmitterDelegate : public ZanDelegate, public ZanEmitter
{
public:
    explicit ZanEmitterDelegate(QSharedPointer<QObject> object);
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
