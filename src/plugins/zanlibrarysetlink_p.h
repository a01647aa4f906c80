// SPDX-License-Identifier: MIT
#pragma once

#include "zanretention_p.h"
#include "zantrust_p.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPluginLoader>
#include <QSharedPointer>
#include <QStringList>

#include <atomic>

#include <utility>

class QJsonObject;

class QTimer;
class ZanEmitter;
class ZanLibrary;
class ZanLibrarySet;

// The version a plug-in's metadata declares (the key "zanbase-version", which
// zanbase_add_plugin(... VERSION) has moc write), in `version`: empty when it declares none.
// False when it declares something that is not a version, which is then left out.
bool zanDeclaredVersion(const QJsonObject& metaData, QString* version);

// A library name with its declared version, as log lines show it: "foo.20240102-080000000
// (version 1.4.2)", or the bare name when it declares none.
inline QString zanVersioned(const QString& name, const QString& version)
{
    return version.isEmpty() ? name : QStringLiteral("%1 (version %2)").arg(name, version);
}

// A retired plug-in file that is still mapped: one that may be unloaded but whose classes'
// objects the library still holds (`keepers` says which; it is unloaded once they are gone),
// or one that stays mapped for good (`forGood`: its plug-in does not declare that it may be
// unloaded, or the system kept it mapped).
struct ZanRetiredFile
{
    QSharedPointer<QPluginLoader> loader; // null once it stays mapped for good
    QString name;
    QString file;
    ZanMappedFile mapped;
    QStringList keepers;
    bool forGood = false;
    QString version; // what its metadata declares, or empty
};

// What a library reaches its set through. The set clears it when it is destroyed; a library
// posts its unload request only while holding the mutex and seeing the set, so it never
// posts to a destroyed set, whichever thread it is destroyed on.
//
// The fields after `set` are the set's own (libraries never touch them), guarded by the set's
// mutex unless said otherwise: kept here so that the set's class layout stays as plug-ins were
// built against. The bus plug-ins the set loaded reach theirs through their library's link.
struct ZanLibrarySetLink
{
    explicit ZanLibrarySetLink(ZanLibrarySet* set)
        : set(set)
    {}

    QMutex mutex;
    ZanLibrarySet* set;
    // Files of the family loaded, and loads that failed or were refused, since the set was made:
    // for the set's status (the metrics count deploys and failed loads from them).
    std::atomic<int> loads{0};
    std::atomic<int> failedLoads{0};

    // The emitter the set was made with: where the holders of a retired file's objects are looked
    // up (see zanKeepersOf()).
    ZanEmitter* emitter = nullptr;
    // The loaded files that may be unloaded, by their loader, with where they are mapped.
    QHash<const QPluginLoader*, ZanMappedFile> unloadable;
    // The version each loaded file declares in its metadata (zanbase_add_plugin(... VERSION)),
    // by its loader, with its library name; files that declare none are not here. Never
    // dereferenced: a key is only compared.
    struct Declared
    {
        QString name;
        QString version;
    };
    QHash<const QPluginLoader*, Declared> versions;
    // Retired files still mapped, oldest first.
    QList<ZanRetiredFile> retired;
    // Looks again at the retired files still held while there are any (the set's thread).
    QTimer* recheck = nullptr;
    // What may be loaded (from the configuration the set was injected with; guarded by
    // `viewMutex`, since the configuration is written inside an injection, under the emitter's
    // lock), the files refused by it (by file, with the reason) and, by library name, the
    // signature each loaded version verified with: {"key", "trusted-comment"}.
    bool configured = false;
    ZanTrustPolicy policy;
    QMap<QString, QString> refused;
    QHash<QString, QJsonObject> signatures;

    // What the set's status() reports, copied under `viewMutex` (a leaf lock) whenever the
    // table or the retired files change, so that the report never waits for a load, which
    // holds the set's mutex for as long as a root object's constructor runs.
    struct RetiredView
    {
        QString name;
        QString file;
        QString kept;
        QString version;
    };
    QMutex viewMutex;
    QList<QWeakPointer<ZanLibrary>> viewEntries;
    QList<RetiredView> viewRetired;
    QMap<QString, QString> viewRefused;
    QHash<QString, QJsonObject> viewSignatures;
    // The declared versions of the loaded files, by library name.
    QHash<QString, QString> viewVersions;

    // Makes `self` the bus plug-in serving `host` for the set (see ZanBusPlugin), which keeps
    // it alive, and returns the one it replaces; once the set is gone nothing is kept.
    QSharedPointer<QObject> serve(const QString& host, QSharedPointer<QObject> self)
    {
        QMutexLocker locker(&servingMutex);
        if (servingEnded)
            return self;
        std::swap(serving[host], self);
        return self;
    }
    // What serves for the set, handed over for the caller to release outside the lock (a
    // plug-in's destructor may do anything); called when the set is destroyed.
    QHash<QString, QSharedPointer<QObject>> endServing()
    {
        QMutexLocker locker(&servingMutex);
        servingEnded = true;
        return std::exchange(serving, {});
    }

private:
    // A leaf lock.
    QMutex servingMutex;
    QHash<QString, QSharedPointer<QObject>> serving;
    bool servingEnded = false;
};
