// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDefaultLogger.h>

#include "zanlivemasks_p.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>
#include <QVector>

// What a default logger keeps beside its level table: the same entries by index, and the
// masks as they are now. Owned by the logger. Written only while the configuration is applied
// (before the logger is bound, so before anyone else reaches it), then only read; the live
// masks' cells are atomics that setMask() changes while lines are written.
class ZanDefaultLoggerPrivate
{
public:
    struct Level
    {
        QString name;
        QByteArray utf8Name;
        int mask;
    };

    // The level table's entries by index, in ascending name order.
    QVector<Level> byIndex;
    // The masks of byIndex as they are now, shared with the named loggers made for the
    // logger; null until the configuration is applied.
    QSharedPointer<ZanLiveMasks> live;

    static const ZanDefaultLoggerPrivate* get(const ZanDefaultLogger* logger) { return logger->d.get(); }
};
