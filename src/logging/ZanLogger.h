// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>

#include <QString>

/**
 * The logging service: level-wide logging (info, debug, warning, critical, fatal) and named
 * logging by logger name and level bits (see ZanNamedLogger).
 *
 * The level bits the library itself writes under the logger name "zanbase": 1 plug-in library
 * sets, 2 hot deploy, 4 bus subscriptions, 8 bus invocations.
 *
 * Note that 0 from log(nullptr, name) is also a valid index of a real logger: whoever uses the
 * index checks the logger pointer itself, as ZanNamedLogger does.
 *
 * Wrappers and their null service: docs/architecture.md, "Layers".
 *
 * @code
 * if (ZanLogger::warning(zanLogger))
 *     ZanLogger::warning(zanLogger, QStringLiteral("disk almost full"));
 * const int index = ZanLogger::log(zanLogger, QStringLiteral("app"));
 * ZanLogger::log(zanLogger, index, 1, QStringLiteral("started")); // written when bit 1 is set for "app"
 * @endcode
 */
class ZANBASE_EXPORT ZanLogger
{
public:
    /** True when info messages are written; false for a null service. */
    static bool info(ZanLogger* self) { return self ? self->info0() : false; }
    /** Writes @p text as an info message (when info messages are written). */
    static void info(ZanLogger* self, const QString& text)
    {
        if (self)
            self->info0(text);
    }
    /** True when debug messages are written; false for a null service. */
    static bool debug(ZanLogger* self) { return self ? self->debug0() : false; }
    /** Writes @p text as a debug message (when debug messages are written). */
    static void debug(ZanLogger* self, const QString& text)
    {
        if (self)
            self->debug0(text);
    }
    /** True when warnings are written; false for a null service. */
    static bool warning(ZanLogger* self) { return self ? self->warning0() : false; }
    /** Writes @p text as a warning (when warnings are written). */
    static void warning(ZanLogger* self, const QString& text)
    {
        if (self)
            self->warning0(text);
    }
    /** True when critical messages are written; false for a null service. */
    static bool critical(ZanLogger* self) { return self ? self->critical0() : false; }
    /** Writes @p text as a critical message (when critical messages are written). */
    static void critical(ZanLogger* self, const QString& text)
    {
        if (self)
            self->critical0(text);
    }
    /** Writes @p text as a fatal message, as the implementation does fatal messages. */
    static void fatal(ZanLogger* self, const QString& text)
    {
        if (self)
            self->fatal0(text);
    }
    /**
     * The index of logger name @p name in the level table (0 for a null service, also a
     * real index: see above).
     */
    static int log(ZanLogger* self, const QString& name) { return self ? self->log0(name) : 0; }
    /** The level mask of the name at @p index; 0 for a null service. */
    static int log(ZanLogger* self, int index) { return self ? self->log0(index) : 0; }
    /**
     * Writes @p text under the name at @p index with the level bits @p level, when the name's
     * mask admits them.
     */
    static void log(ZanLogger* self, int index, int level, const QString& text)
    {
        if (self)
            self->log0(index, level, text);
    }

protected:
    /**
     * @name Operations
     * What the wrappers call; each service and delegate implements them. Slot order: the
     * operations as listed, then the destructor.
     */
    /** @{ */
    /** What info() calls. */
    virtual bool info0() = 0;
    /** What info() calls. */
    virtual void info0(const QString& text) = 0;
    /** What debug() calls. */
    virtual bool debug0() = 0;
    /** What debug() calls. */
    virtual void debug0(const QString& text) = 0;
    /** What warning() calls. */
    virtual bool warning0() = 0;
    /** What warning() calls. */
    virtual void warning0(const QString& text) = 0;
    /** What critical() calls. */
    virtual bool critical0() = 0;
    /** What critical() calls. */
    virtual void critical0(const QString& text) = 0;
    /** What fatal() calls. */
    virtual void fatal0(const QString& text) = 0;
    /** What log() calls. */
    virtual int log0(const QString& name) = 0;
    /** What log() calls. */
    virtual int log0(int index) = 0;
    /** What log() calls. */
    virtual void log0(int index, int level, const QString& text) = 0;
    /** @} */

public:
    /** Destroys the service. */
    virtual ~ZanLogger();
};

Q_DECLARE_INTERFACE(ZanLogger, "zanbase::ZanLogger")
Q_DECLARE_METATYPE(ZanLogger*)
