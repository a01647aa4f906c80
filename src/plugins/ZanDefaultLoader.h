// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

class ZanLibrarySet;
struct ZanDefaultLoaderPrivate;

/**
 * The default loader service: one library set per library family, all reading plug-in files
 * from one deployed folder, and hot deploy from a watched folder. Applies the "loader"
 * section of the configuration when its zanConfig property is first written: extends the
 * application's library paths and the process's PATH (joined with the platform's list
 * separator, QDir::listSeparator()), fixes the deployed folder, loads the "load-list" and
 * starts watching the hot-deploy folder. Relative folders are taken from the application's
 * folder.
 *
 * Hot deploy moves every "*.dll" dropped into the hot-deploy folder into the deployed folder
 * (under its own name or a stamped one, see below) and loads it; symbolic links are
 * left alone. A file still being written is not moved: see directoryChangedSlot. A hot-deploy
 * folder that is the deployed folder itself is not watched. A file whose move fails stays and
 * is tried again after 100 ms, then after twice as long each time up to 3.2 s, until it moves
 * or is gone; the failure is reported once. A hot-deploy folder that is removed is reported
 * once, watched again when it is made again (its parent folder is watched, and a slow timer
 * looks for it while it is gone), and what it then holds is deployed.
 *
 * Names: a plain name ("NAME.dll") not yet in the deployed folder is moved in under that
 * name. A taken name and a dotted one ("NAME.v2.dll") are stamped, "%1.%2.%3" (its complete base name, the
 * time of the move in UTC as "yyyyMMdd-hhmmsszzz", its suffix), a millisecond after the family's newest stamp
 * when the clock is not past it. A family's versions load (at start too) and are pruned in the order of their
 * stamps, so a restart serves what served before it.
 *
 * "keep-versions": N (a non-negative integer, optional) keeps the deployed folder from
 * growing: once a hot-deployed stamped version of a family has loaded, the family's older
 * stamped files beyond the N newest (the loaded one counts) are removed, each logged under
 * "zanbase" bit 2 ("removed old version: %1"). The plain file "NAME.dll", the file loaded
 * now, other families' files and symbolic links always stay. Absent, every version stays.
 *
 * Trust (see docs/security.md): before a dropped file is moved, and before any plug-in file is
 * opened, the file, its folder and every folder above it (and the deployed folder's) must be
 * owned by this process's user or root and not writable by group or others, a folder writable
 * by others passing only with the sticky bit and owned by root; "loader": {"strict-modes":
 * false} turns this off, with one warning at the start. With "trust": {"keys": [...],
 * "require-signature": true} a file loads only when its detached signature "FILE.minisig"
 * verifies against one of the keys; a dropped file's signature is moved with it, under its
 * new name. A dropped file that waits for its signature longer than a second is refused. Each
 * refusal is one warning ("refused FILE: REASON"); a refused dropped file stays and is not
 * tried again until it, its signature or its folders change; status() lists every refused
 * file with its reason.
 *
 * Ownership: created without parent; when its zanEmitter property is first written it binds
 * a ZanLoaderDelegate for itself, which from then on owns it. The library sets are owned
 * here; the logger, emitter and configuration are not.
 *
 * Thread-safety: load0 and loaded0 may be called from any thread; a non-recursive mutex is
 * held across each, so code running inside a load of this loader (an accessor of a root
 * object being injected) must not call back into it. Lock order: loader, library set,
 * emitter. A library set belongs to the thread whose load0 made it. The watcher, and with it
 * hot deploy, runs in the thread that created the loader, which needs an event loop.
 */
class ZANBASE_EXPORT ZanDefaultLoader : public QObject, public ZanLoader, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanLoader ZanStatus)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)
    Q_PROPERTY(ZanConfig* zanConfig READ getSetZanConfig WRITE getSetZanConfig)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultLoader::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultLoader();
    ~ZanDefaultLoader() override;

    /**
     * {"plugins": per library family in name order, {"library": the family, then the members
     * of its set's ZanLibrarySet::status()}, "loading": the name whose load is under way now
     * (as given to load()), null when none is, "refused": the files refused by the trust
     * checks, dropped files first, then those refused at their load, each {"file",
     * "reason"}}. It does not wait for a load under way, which
     * holds the loader's lock for as long as the root object's constructor runs, so whoever
     * waits for the loader can say on what.
     */
    QJsonObject status() override;

    /**
     * Changes "keep-versions" while the loader runs, as a reload of the configuration does:
     * `count` (0 or more) stamped files of a family stay from the next deploy on; -1 keeps
     * every one. Any thread.
     */
    void setKeepVersions(int count);

    /**
     * Why the file or folder at `path` is not to be trusted, as the loader's checks of owners and
     * modes judge it (strict modes), in one line naming the path, its owner and mode and what is
     * required; empty when it passes. Any thread.
     */
    static QString untrusted(const QString& path);

protected:
    QSharedPointer<ZanLibrary> loaded0(QString name) override;
    QSharedPointer<ZanLibrary> load0(QString name) override;

    /** The first non-null logger is kept (and read back); it makes the named logger "zanbase". */
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /**
     * The first non-null emitter is kept (and read back) and gets this loader's delegate;
     * later writes are ignored.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);
    /**
     * The first non-null configuration applies its "loader" section; later writes are
     * ignored. Returns what was written, so a read gives null.
     */
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);

    /**
     * Resolves a folder name, relative ones from the application's folder; false (and
     * `dir` unchanged) when the folder does not exist.
     */
    static bool resolve(const QString& path, QDir& dir);
    /** `name` without a trailing ".dll" (any case). */
    static QString undecorate(const QString& name);
    /** The family name: `undecorate(name)` up to its first dot. */
    static QString basen(const QString& name);

protected Q_SLOTS:
    /**
     * Moves the plug-in files waiting in the hot-deploy folder `n` into the deployed folder
     * and loads them; files not yet complete wait (see the source).
     */
    void directoryChangedSlot(QString n);

private:
    struct Waiting
    {
        qint64 size = -1;
        QDateTime modified;
        QElapsedTimer unchanged;
    };

    // Hot deploy (zandefaultloader_hotdeploy.cpp): the watchers' and timers' connections, made
    // once by the constructor, and the start of watching once the configuration is applied.
    void setUpHotDeploy();
    void startHotDeploy(const QString& name);
    void deploy(const QStringList& names);
    bool complete(const QString& name, const QFileInfo& file);
    void report(const QString& text);
    // Trust (zandefaultloader_trust.cpp): whether a dropped file is refused (reported once),
    // and its move into the deployed folder with its signature.
    bool refusedDrop(const QString& name, const QFileInfo& file);
    bool moveWithSignature(QDir& source, const QString& name, const QString& to);
    void forgetDrops(const QStringList& present);

    ZanLogger* zanLogger = nullptr;
    ZanEmitter* zanEmitter = nullptr;
    ZanConfig* zanConfig = nullptr;
    QString deployedPath;
    QFileSystemWatcher watcher;
    QHash<QString, QSharedPointer<ZanLibrarySet>> sets;
    QMutex mutex;
    // The name whose load holds `mutex` now; a leaf lock of its own guards it, and also the
    // writes to `sets` (made under both) and the copy status() takes.
    QMutex loadingMutex;
    QString loadingName;
    ZanNamedLogger namedLogger;

    ZanSelfBinding selfBinding;
    // Hot deploy: the files (by name) of the folder last looked at that wait to be complete,
    // looked at again by the single-shot timer.
    QString waitingFolder;
    QHash<QString, Waiting> waiting;
    QTimer retryTimer;

    // A file whose move failed is tried again after a delay that doubles with each failure.
    struct Failed
    {
        int delay = 0;
        int attempts = 0;
        QDeadlineTimer due;
    };

    void rearm();
    void recovered(const QString& name, const QString& from, const QString& to);
    void failedMove(const QString& name, const QString& from, const QString& to);
    void scheduleMoves();

    // The hot-deploy folder once watched; its parent is watched too, so that the folder is
    // watched again when it is made again after being removed. While it is gone, the slow
    // rearmTimer looks for it as well (its parent may be gone with it).
    QString hotDeployPath;
    bool hotDeployGone = false;
    QFileSystemWatcher parentWatcher;
    QTimer rearmTimer;
    // Files of waitingFolder whose move failed, by name; moveTimer fires when the first is due.
    QHash<QString, Failed> failed;
    QTimer moveTimer;

    // "keep-versions": how many stamped files of a family stay in the deployed folder once a
    // newer version has taken over; -1 (absent) keeps every one.
    void removeOldVersions(const QString& current);
    std::atomic<int> keepVersions{-1};

    // Hot deploy: the deployed files of a family, the name a dropped file is moved under, and
    // the clock its stamp is taken from (milliseconds since the epoch, UTC; tests set it).
    QStringList familyFiles(const QString& family) const;
    QString deployedName(const QFileInfo& file);
    qint64 (*utcClock)() = &QDateTime::currentMSecsSinceEpoch;
    friend struct ZanDefaultLoaderAccess;

    // What the trust checks keep: the policy and the refused files.
    std::unique_ptr<ZanDefaultLoaderPrivate> d;
};
