#pragma once

#include <zanbase/zanbase_export.h>

#include <QObject>
#include <QSharedPointer>

class ZanLibrary;

/*
 * The base class of plug-in root objects. A root object holds the library it came from, so
 * its plug-in file stays loaded at least as long as the object lives; when it goes and its
 * library was held by nothing else, the file is unloaded later by its library set.
 *
 * Ownership: the object holds a strong pointer to its ZanLibrary, set by the library set
 * when the plug-in is loaded. The object itself belongs to its plug-in file unless a delegate
 * it binds for itself, or ZanLibrary's conversion to QSharedPointer<ZanObject>, takes it over.
 *
 * Thread-safety: the library pointer is written once, while the set loads the plug-in, and
 * only read afterwards.
 */
class ZANBASE_EXPORT ZanObject : public QObject
{
    Q_OBJECT

public:
    explicit ZanObject(QObject* parent = nullptr);
    ~ZanObject() override;

    /// The library this object came from; null until its library set has loaded it.
    operator QSharedPointer<ZanLibrary>() const;

private:
    friend class ZanLibrary;

    QSharedPointer<ZanLibrary> library;
};
