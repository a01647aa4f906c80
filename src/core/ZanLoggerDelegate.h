// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanLogger.h>

/**
 * The ZanLogger delegate: forwards each operation to its current object. Ownership, threads and
 * null results: docs/architecture.md, "Delegate calls without a lock".
 */
class ZANBASE_EXPORT ZanLoggerDelegate : public ZanDelegate, public ZanLogger
{
public:
    /** Becomes the owner of @p object (see ZanDelegate::referenceTo()). */
    explicit ZanLoggerDelegate(QObject* object);
    /** Shares the caller's ownership of @p object. */
    explicit ZanLoggerDelegate(QSharedPointer<QObject> object);
    /** Lets go of the current reference. */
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
