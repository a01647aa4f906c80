// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

class ZanDefaultLoggerPrivate;

/**
 * The default logging service: writes everything through Qt's message logging, so the
 * process's message handler decides where it goes.
 *
 * Level-wide messages go out unchanged at their level when Qt's default logging category has
 * that level enabled. Named lines read "[<local time>] [<logger name>] [<level in hex>] <text>"
 * and go out at the debug level, so switching debug off silences them too.
 *
 * The "logger" section of the configuration, applied on the first non-null write of `config`,
 * sets the default category's levels from the numbers "debug", "info", "warning", "critical"
 * (and "fatal", which Qt keeps on anyway) and fills the level table from the numbers in the
 * object "log" (logger name -> level mask; keys that are empty or begin with "#" are comments).
 * Values of any other JSON type are ignored; a non-integral number counts as 0.
 *
 * Level table order: a logger name's index is its position in ascending name order
 * (QString's operator<, that is by UTF-16 code units). The table's names never change after
 * configuration, so an index keeps its name for the logger's lifetime; its mask can be
 * changed while the process runs (setMask()).
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanLoggerDelegate for itself, which from then on owns it. The configuration service is not
 * owned; the logger owns its private half (the table by index and the live masks).
 *
 * Thread-safety: every operation may be called from any thread. The table is only written
 * while the configuration is applied, which injection does before the logger is bound and so
 * before any other service can reach it; afterwards it is only read. The live masks are
 * atomics: lines, listings and changes of them take no lock.
 */
class ZANBASE_EXPORT ZanDefaultLogger : public QObject, public ZanLogger, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanLogger ZanStatus)
    Q_PROPERTY(ZanConfig* config READ getSetZanConfig WRITE getSetZanConfig)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultLogger::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultLogger();
    ~ZanDefaultLogger() override;

    /** The level table as it is now: each logger name with its current mask, by index. */
    QList<QPair<QString, int>> masks() const;
    /**
     * Changes the mask of a configured logger name at once, for every ZanNamedLogger made
     * with this logger (they read the live mask), and logs the change at the info level. The
     * table's names are fixed by the configuration: false for a name it does not hold. The
     * old mask goes to `previous` when it is given. Any thread.
     */
    bool setMask(const QString& name, int mask, int* previous = nullptr);

    /**
     * {"levels": {"debug", "info", "warning", "critical"}, whether Qt's default category
     * writes each level, "loggers": the level table by index, {"name", "index", "mask"}}.
     */
    QJsonObject status() override;
    /**
     * Changes what status() shows: {"name", "mask"} sets a logger name's mask, {"name",
     * "level": bits, "on"} sets or clears those bits of it (both as setMask() does), and
     * {"level": "debug" | "info" | "warning" | "critical", "on"} switches that level of Qt's
     * default category. The reply says what it was ("was") beside the new value, and the
     * change is logged; a bad request or a name outside the table gives false and an "error".
     */
    bool changeStatus(const QJsonObject& change, QJsonObject* reply) override;

protected:
    bool info0() override;
    void info0(const QString& text) override;
    bool debug0() override;
    void debug0(const QString& text) override;
    bool warning0() override;
    void warning0(const QString& text) override;
    bool critical0() override;
    void critical0(const QString& text) override;
    /** Writes unconditionally; the process ends once the message handler has seen it. */
    void fatal0(const QString& text) override;
    /** The name's index in the level table, -1 when it has none. */
    int log0(const QString& name) override;
    /** The level mask at `index`, 0 outside the table. */
    int log0(int index) override;
    /**
     * One named line; nothing outside the table or for a name with mask 0. The level is not
     * compared with the mask here (ZanNamedLogger does that).
     */
    void log0(int index, int level, const QString& text) override;

    /**
     * The first non-null configuration is kept and its "logger" section applied; later
     * writes change nothing. Returns the kept configuration.
     */
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);
    /**
     * Self-binding: a non-null emitter gets a ZanLoggerDelegate for this logger and is
     * returned; the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    friend class ZanDefaultLoggerPrivate;

    void apply(const QJsonObject& section);

    ZanConfig* config = nullptr;
    // Logger name -> level mask.
    QHash<QString, int> levels;
    ZanSelfBinding selfBinding;
    const std::unique_ptr<ZanDefaultLoggerPrivate> d;
};
