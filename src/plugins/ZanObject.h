// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>
#include <QSharedPointer>

class ZanLibrary;

/**
 * The base class of plug-in root objects. A root object holds the library it came from, so
 * its plug-in file stays loaded at least as long as the object lives; when it goes and its
 * library was held by nothing else, the file is unloaded later by its library set.
 *
 * Ownership: the object holds a strong pointer to its ZanLibrary, set by the library set
 * when the plug-in is loaded. The object itself belongs to its plug-in file unless a delegate
 * it binds for itself, or ZanLibrary's conversion to QSharedPointer<ZanObject>, takes it over.
 * Once taken over, it is deleted when its last shared pointer goes, on whichever thread that
 * happens; the owner takes the library out first and drops it only after the whole object,
 * QObject part and children included, is destroyed. So the file's unload, which Qt's plug-in
 * loader follows by deleting its instance if that is still alive, never meets a half-destroyed
 * root and never runs while a destructor of the plug-in is on a stack. Release a root object
 * through its shared pointers; never delete one that has been taken over.
 *
 * Thread-safety: the library pointer is written once, while the set loads the plug-in, and
 * only read afterwards.
 */
class ZANBASE_EXPORT ZanObject : public QObject
{
    Q_OBJECT

public:
    /** A root object; its library is set when its library set loads it. */
    explicit ZanObject(QObject* parent = nullptr);
    ~ZanObject() override;

    /** The library this object came from; null until its library set has loaded it. */
    operator QSharedPointer<ZanLibrary>() const;

private:
    friend class ZanLibrary;
    // The release of an owned object: takes the library out before the object is deleted.
    friend QSharedPointer<ZanLibrary> zanTakeLibrary(QObject* object);

    QSharedPointer<ZanLibrary> library;
};
