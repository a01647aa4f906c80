// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QExplicitlySharedDataPointer>

/**
 * A cheap-to-copy record of a caught signal: its number, the address at which it occurred and a
 * backtrace, one C string per frame. Copies are handles to one shared record.
 *
 * Ownership: the record owns the backtrace array. When the last handle goes, the array is released
 * with one call of free() (nothing when it is null), so it must come from malloc() and the strings
 * must lie in that same block or be owned elsewhere; backtrace_symbols() returns such a block.
 *
 * Thread-safety: handles may be copied, assigned and destroyed on different threads at once; the
 * count is atomic and the record is never changed after construction.
 */
class ZANBASE_EXPORT ZanSignal
{
public:
    /**
     * Records signal @p sign, caught at address @p ip, with the backtrace @p bt of @p btCount
     * entries, which the record takes over (see above).
     */
    ZanSignal(int sign, void* ip, char** bt, int btCount);
    /** Another handle to @p other's record. */
    ZanSignal(const ZanSignal& other);
    /** Makes this a handle to @p other's record. */
    ZanSignal& operator=(const ZanSignal& other);
    /** Lets go of the record; the last handle frees the backtrace. */
    ~ZanSignal();

    /** The signal number. */
    int getsign() const;
    /** The address at which the signal occurred. */
    void* getip() const;
    /**
     * The backtrace array, still owned by the record: do not free it, nor use it after the last
     * handle is gone. When `count` is not null, the number of entries is stored there first.
     */
    char** getbt(int* count) const;

private:
    struct Record;
    QExplicitlySharedDataPointer<Record> d;
};
