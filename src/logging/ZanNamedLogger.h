// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanLogger.h>

#include <QExplicitlySharedDataPointer>
#include <QSharedData>
#include <QSharedPointer>

struct ZanLiveMasks;

/**
 * A logger name as a component keeps it for named logging: the logger, the name's index in
 * the logger's level table and the name's level mask. With a default logger the mask is read
 * live, so a mask changed at run time (ZanDefaultLogger::setMask) applies to the next line;
 * with any other logger it is fixed when the value is made.
 *
 * Ownership: an implicitly shared value; copies share one record, which never changes after
 * construction. The logger is not owned.
 *
 * Thread-safety: no lock is taken; a value may be used from any thread. The write itself is
 * as thread-safe as the logger.
 *
 * @code
 * ZanNamedLogger trace(zanLogger, QStringLiteral("app"));
 * if (trace.loggable(2))
 *     trace.log(2, QStringLiteral("request %1").arg(id)); // written when the "app" mask has bit 2
 * @endcode
 */
class ZANBASE_EXPORT ZanNamedLogger
{
public:
    /** An invalid value: no logger, logs nothing. */
    ZanNamedLogger();
    /** Looks @p name up in @p logger's level table (invalid when it has no index there). */
    ZanNamedLogger(ZanLogger* logger, const QString& name);
    /** Shares @p other's record. */
    ZanNamedLogger(const ZanNamedLogger& other);
    /** Shares @p other's record. */
    ZanNamedLogger& operator=(const ZanNamedLogger& other);
    /** Lets go of the shared record. */
    ~ZanNamedLogger();

    /** The logger is set and the name has an index in its table. */
    bool isValid() const;
    /** The bits of `level` that the name's mask admits (0 when invalid). */
    int loggable(int level) const;
    /** Writes `text` with all bits of `level` when at least one of them is admitted. */
    void log(int level, const QString& text) const;

private:
    struct Record : QSharedData
    {
        ZanLogger* logger = nullptr;
        int index = -1;
        int mask = 0;
        // The logger's live masks when it has them (a default logger): then they, not `mask`,
        // decide. Records are made and read only inside the library.
        QSharedPointer<ZanLiveMasks> live;
    };
    QExplicitlySharedDataPointer<const Record> record;
};
