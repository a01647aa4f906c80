// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanConfig.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanStatus.h>

#include <QJsonArray>
#include <QMultiMap>
#include <QObject>
#include <QPluginLoader>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

class ZanEmitter;
class ZanLibrary;
struct ZanLibrarySetLink;
struct ZanRetiredFile;
struct ZanSignature;
class QPluginLoader;

/**
 * Loads and remembers all versions of one library family: the family's plain file
 * ("foo.dll") and every stamped version ("foo.20240102-080000000.dll") found in one folder,
 * oldest first. Each root object is injected through the emitter right after its file
 * loads, so a newer version that binds a delegate for itself takes over from the older one.
 * Files are found by library name through the application's library paths.
 *
 * A retired version of a plug-in built UNLOADABLE is unmapped once the library holds no
 * object of its classes (delegate targets, bus subscribers, jobs, pool threads, scheduled
 * activities); until then it is kept ("kept mapped: %1: %2", saying what holds it), looked at
 * again every 200 ms on the set's thread, and listed by status(). Other plug-ins' files
 * stay mapped after their unload, listed too.
 *
 * Reports go to the named logger "zanbase", level bit 1 ("loaded: %1", "unloaded: %1", "kept
 * mapped: %1: %2"), and failures ("failed to load %1: %2", "failed to unload: %1") as
 * warnings when the logger writes warnings, otherwise to the named logger.
 *
 * Trust (see docs/security.md and ZanDefaultLoader): before a file is opened, its owner and
 * mode and those of the folders on its way are checked, and its detached signature
 * ("FILE.minisig") when the configuration the set was injected with requires one (or lists keys
 * and the file has one). A refused file is reported once per attempt ("refused FILE: REASON"),
 * not loaded, and listed by status(); the family keeps its current version. A file that changed
 * after its signature was verified and before it loads is refused too. A verified file's load
 * line and status entry carry the signature's key and trusted comment.
 *
 * Ownership: created without parent; holds its libraries weakly, never keeping one alive.
 * Libraries may outlive the set: they then leave their files loaded and ask nothing of it.
 * The logger is not owned.
 *
 * Thread-safety: load and loaded may be called from any thread; a recursive mutex guards the
 * libraries and is held across loading and injection (lock order: set, then emitter). The
 * set belongs to the thread that created it: unload requests run there, and only while that
 * thread runs an event loop.
 *
 * @code
 * ZanLibrarySet greeters(QStringLiteral("greeter"), QStringLiteral("deployed"), emitter);
 * QSharedPointer<ZanLibrary> current = greeters.loaded(QStringLiteral("greeter"));
 * if (current)
 *     qInfo() << current->fileName() << current->rootAlive();
 * @endcode
 */
class ZANBASE_EXPORT ZanLibrarySet : public QObject, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanStatus)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanConfig* zanConfig READ getSetZanConfig WRITE getSetZanConfig)

public:
    /**
     * Injects the set through `emitter` (may be null), then loads the family of `name` from
     * `folder`. An empty folder means no deployed folder: only the plain file is looked for,
     * never versions in the current directory.
     */
    ZanLibrarySet(QString name, QString folder, ZanEmitter* emitter);
    ~ZanLibrarySet() override;

    /**
     * The library for `name`, loading it if needed; null on failure. A name without a dot
     * loads the whole family only while the set holds nothing; a version already loaded
     * gives the family's newest library.
     */
    QSharedPointer<ZanLibrary> load(QString name, QString folder, ZanEmitter* emitter);
    /** The library most recently entered under `name`, without loading; null if none is alive. */
    QSharedPointer<ZanLibrary> loaded(QString name);

    /**
     * {"current": the name of the current version (null when none), "versions": the family's
     * versions in load order, each {"name", "file", "current", "root-alive"} and, for a
     * version that is not current and not yet unloaded, "kept" saying why; then the retired
     * files still mapped, oldest first, with "mapped": true and "kept" naming what holds them
     * (or "mapped for good: ...")}; a version whose signature verified has "signature": {"key",
     * "trusted-comment"}; "refused": the files the trust checks refused, each {"file",
     * "reason"}. It does not wait for a load under way.
     */
    QJsonObject status() override;

protected:
    /**
     * Loads the plain file unless it is loaded, then every stamped version of the family `name`
     * in `folder` not yet loaded, oldest first; the newest library, or null.
     */
    QSharedPointer<ZanLibrary> loadAll(QString name, QString folder, ZanEmitter* emitter);
    /**
     * Loads the one file `name` (plain or stamped), found through the library paths; null on
     * failure, which is reported.
     */
    QSharedPointer<ZanLibrary> loadOne(QString name, QString folder, ZanEmitter* emitter);

protected Q_SLOTS:
    /** Unloads the file of `loader`: the queued request of a library that was destroyed. */
    void unloadSlot(QSharedPointer<QPluginLoader> loader);

protected:
    /** The first non-null logger written is kept; a read returns it. */
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /**
     * The first non-null configuration gives the trust checks (its "loader" "strict-modes" and
     * its "trust" section); later writes are ignored. Returns what was written, so a read gives
     * null. Without one, the checks of owners and modes are on and no signature is required.
     */
    ZanConfig* getSetZanConfig(ZanConfig* config = nullptr);

private:
    friend class ZanLibrary;

    void report(const QString& text);
    // Reports a file the trust checks refused and lists it in status().
    void refuse(const QString& file, const QString& reason);
    QString declaredVersion(const QString& name, const QPluginLoader& loader);
    void keepLoaded(const QString& name, const QString& file, const QSharedPointer<ZanLibrary>& library,
                    QPluginLoader* loader, const ZanSignature& signature, const QString& version,
                    bool unloadable);
    // Unmaps a retired file once nothing holds its classes' objects; true when it is done with
    // (unloaded, or its unload failed and was reported).
    bool unloadRetired(ZanRetiredFile& retired);
    // Tries the retired files still held again.
    void recheckRetired();
    // Copies what status() reports into the link's view; called with `mutex` held after
    // each change of `libraries` or of the retired files.
    void publishVersions();

    ZanLogger* zanLogger = nullptr;
    QMultiMap<QString, QWeakPointer<ZanLibrary>> libraries;
    QRecursiveMutex mutex;
    ZanNamedLogger namedLogger;
    QSharedPointer<ZanLibrarySetLink> link;
};
