// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

// The pool sets' lookup by name: most calls find their pool and need only the read lock. A
// miss takes the write lock and looks again before `make()` is called, so one name never gets
// two pools. `make` runs with the write lock held and returns a new pool, owned by the table.
template <class Pool, class Make>
QSharedPointer<Pool> zanFindOrMakePool(QReadWriteLock& lock, QHash<QString, QSharedPointer<Pool>>& pools,
                                       const QString& name, Make make)
{
    {
        QReadLocker reader(&lock);
        const auto it = pools.constFind(name);
        if (it != pools.constEnd())
            return it.value();
    }
    QWriteLocker writer(&lock);
    auto it = pools.find(name);
    // The name may be a literal in a plug-in's file, which may be unmapped while the pool
    // lives: the table keeps a copy of its own.
    if (it == pools.end())
        it = pools.insert(QString(name.constData(), name.size()), QSharedPointer<Pool>(make()));
    return it.value();
}

// The pool sets' status: one entry per pool made so far, in name order, each `entry(name,
// pool)`. The table is copied under the read lock; the entries are made outside it.
template <class Pool, class Entry>
QJsonArray zanPoolEntries(QReadWriteLock& lock, const QHash<QString, QSharedPointer<Pool>>& pools,
                          Entry entry)
{
    QHash<QString, QSharedPointer<Pool>> byName;
    {
        QReadLocker reader(&lock);
        byName = pools;
    }
    QStringList names = byName.keys();
    names.sort();
    QJsonArray list;
    for (const QString& name : qAsConst(names))
        list.append(entry(name, *byName.value(name)));
    return list;
}
