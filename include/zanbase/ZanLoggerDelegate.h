// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLogger.h>

/*
 * Implements ZanLogger by forwarding every operation to the object the delegate currently refers
 * to (see ZanDelegate). A null target gives the null results of the ZanLogger wrappers.
 *
 * Ownership: built from a QObject*, the delegate becomes the owner of that object;
 * built from a QSharedPointer<QObject>, it shares the caller's ownership.
 * Thread-safety: any number of threads may call through one delegate at once; the delegate's
 * lock is never held while the service runs, so a service may call back into it.
 */
class ZANBASE_EXPORT ZanLoggerDelegate : public ZanDelegate, public ZanLogger
{
public:
    explicit ZanLoggerDelegate(QObject* object);
    explicit ZanLoggerDelegate(QSharedPointer<QObject> object);
    ~ZanLoggerDelegate() override;

protected:
    bool info0() override;
    void info0(const QString& text) override;
    bool debug0() override;
    void debug0(const QString& text) override;
    bool warning0() override;
    void warning0(const QString& text) override;
    bool critical0() override;
    void critical0(const QString& text) override;
    void fatal0(const QString& text) override;
    int log0(const QString& name) override;
    int log0(int index) override;
    void log0(int index, int level, const QString& text) override;

private:
    Q_DISABLE_COPY(ZanLoggerDelegate)
};
