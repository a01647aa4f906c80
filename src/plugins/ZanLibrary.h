// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QPluginLoader>
#include <QPointer>
#include <QSharedPointer>
#include <QWeakPointer>

class ZanEmitter;
class ZanLibrarySet;
class ZanObject;
struct ZanLibrarySetLink;

/**
 * The handle of one loaded plug-in file: its QPluginLoader, the set that made it and the
 * root object. When the library the set made is destroyed, it asks its set, by a queued
 * call, to unload the file.
 *
 * The plug-in loader keeps Qt's default QLibrary::PreventUnloadHint unless the plug-in's
 * metadata says it may be unloaded (zanbase_add_plugin(... UNLOADABLE)): after the file is
 * unloaded its code stays mapped, so meta-types and static data a plug-in registered remain
 * valid, and loading a replaced file under the same path gives the old code again. An
 * unloadable plug-in's file is unmapped once nothing the library holds is of its classes (see
 * ZanLibrarySet). A new version of a plug-in always comes under a new file name (hot deploy
 * stamps it).
 *
 * Ownership: shared through QSharedPointer<ZanLibrary>, by whoever asked for it and by the
 * plug-in's root object; the library set only keeps weak pointers. The library shares its
 * QPluginLoader with its copies and with its pending unload request. A copy shares the
 * loader and the root but never asks for an unload: only the library the set made retires
 * the file, so dropping a copy cannot unload a plug-in that is still in use.
 *
 * Thread-safety: a library may be destroyed on any thread; the unload then runs later in
 * the thread of its set, in that thread's event loop. A library that outlives its set asks
 * nothing (the set is reached through a guarded link, safe across threads).
 */
class ZANBASE_EXPORT ZanLibrary
{
public:
    /** A copy: shares the loader and the root, never asks for an unload. */
    ZanLibrary(const ZanLibrary& other);
    /** Makes this a copy of @p other (see the copy constructor). */
    ZanLibrary& operator=(const ZanLibrary& other);
    virtual ~ZanLibrary();

    /**
     * The root object as a shared pointer, or null once the root object this library loaded
     * is gone. The first conversion takes the root object over from its file; when the root
     * object already has an owner (a delegate it bound for itself), that owner is shared, so
     * the object never has two independent owners.
     */
    operator QSharedPointer<ZanObject>();

    /** The library name it was loaded under ("foo" or a stamped "foo.20240102-080000000"). */
    QString name() const;
    /** The plug-in file Qt resolved; empty when none was found. */
    QString fileName() const;
    /** Whether the root object this library loaded still exists. */
    bool rootAlive() const;

protected:
    friend class ZanLibrarySet;
    friend class ZanBusPlugin;

    /**
     * The library @p set makes for the file of @p loader; it asks @p set to unload the file when
     * it is destroyed.
     */
    ZanLibrary(QSharedPointer<QPluginLoader> loader, ZanLibrarySet* set);

    /**
     * Creates the root object, records `self` in it, hands it the state of the family's
     * current version when both take part (ZanHandOver) and injects it through `emitter`
     * (which may be null). False when the file does not load, its root object's constructor
     * throws (caught here) or its root is no ZanObject; for the last two `failure`, when
     * given, is set to what went wrong (the file's own errors are in the loader's
     * errorString()).
     */
    bool load(QSharedPointer<ZanLibrary> self, ZanEmitter* emitter, QString* failure = nullptr);

private:
    QSharedPointer<QPluginLoader> loader;
    // The set that made this library, through a link the set clears when it is destroyed;
    // null in copies.
    QSharedPointer<ZanLibrarySetLink> set;
    QWeakPointer<ZanObject> root;
    // The root object load() injected, until it is deleted. Once it is gone the plug-in is not
    // asked for its instance again: that would make a new root, never injected and holding no
    // library, which the file's unload would delete under whoever took it over.
    QPointer<ZanObject> loaded;

    // Carries the state of the family's current root over to `object` (see ZanHandOver).
    void handOver(ZanObject* object);
};
