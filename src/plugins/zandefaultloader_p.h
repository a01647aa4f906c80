// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDefaultLoader.h>

#include "zantrust_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QMutex>

// The loader's own part: the trust policy of its configuration and what it refused. The drop
// tables belong to the loader's thread; `refused` is guarded by `refusedMutex` (a leaf lock),
// since status() reads it from any thread.
struct ZanDefaultLoaderPrivate
{
    ZanTrustPolicy policy;

    // A dropped file refused as it was: not tried again, nor reported, until it changes.
    struct RefusedDrop
    {
        QString path;
        ZanFileIdentity identity;
        ZanFileIdentity signature;
        QString reason;
    };
    QHash<QString, RefusedDrop> refusedDrops;
    // Dropped files waiting for their signature, by name, since when.
    QHash<QString, QElapsedTimer> signatureWait;

    // Refused dropped files, by path, with their reasons.
    QMutex refusedMutex;
    QMap<QString, QString> refused;
};

// Tests set the clock a loader stamps deployed files with, to deploy at times of their choosing
// (the hours around a daylight-saving change, one millisecond twice); not installed. Set it on
// the loader's thread before the deploys it is meant for.
struct ZanDefaultLoaderAccess
{
    static void setClock(ZanDefaultLoader& loader, qint64 (*clock)()) { loader.utcClock = clock; }
};
