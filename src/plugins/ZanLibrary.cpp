#include <zanbase/ZanLibrary.h>

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanObject.h>

#include "../core/zanowner_p.h"
#include "zanlibrarysetlink_p.h"

#include <QMetaObject>

ZanLibrary::ZanLibrary(QSharedPointer<QPluginLoader> loader, ZanLibrarySet* set)
    : loader(std::move(loader))
    , set(set ? set->link : QSharedPointer<ZanLibrarySetLink>())
{
    qRegisterMetaType<QSharedPointer<QPluginLoader>>("QSharedPointer<QPluginLoader>");
}

ZanLibrary::ZanLibrary(const ZanLibrary& other)
    : loader(other.loader)
    , root(other.root)
    , loaded(other.loaded)
{}

ZanLibrary& ZanLibrary::operator=(const ZanLibrary& other)
{
    // The target becomes a copy and no longer asks for an unload: the file it held before
    // stays loaded rather than risk unloading one still in use.
    loader = other.loader;
    set.reset();
    root = other.root;
    loaded = other.loaded;
    return *this;
}

ZanLibrary::~ZanLibrary()
{
    if (!set)
        return;
    QMutexLocker locker(&set->mutex);
    if (set->set)
        QMetaObject::invokeMethod(set->set, "unloadSlot", Qt::QueuedConnection,
                                  Q_ARG(QSharedPointer<QPluginLoader>, loader));
}

ZanLibrary::operator QSharedPointer<ZanObject>()
{
    if (QSharedPointer<ZanObject> alive = root.toStrongRef())
        return alive;
    ZanObject* object = loaded.data();
    if (!object)
        return QSharedPointer<ZanObject>();
    // Shares the owner a delegate made when the object bound itself, if there is one.
    QSharedPointer<ZanObject> owned = qSharedPointerObjectCast<ZanObject>(zanOwnerOf(object));
    root = owned;
    return owned;
}

bool ZanLibrary::load(QSharedPointer<ZanLibrary> self, ZanEmitter* emitter)
{
    if (!loader)
        return false;
    ZanObject* object = qobject_cast<ZanObject*>(loader->instance());
    if (!object)
        return false;
    object->library = std::move(self);
    loaded = object;
    ZanEmitter::inject(emitter, object);
    return true;
}

QString ZanLibrary::name() const
{
    return loader ? loader->objectName() : QString();
}

QString ZanLibrary::fileName() const
{
    return loader ? loader->fileName() : QString();
}

bool ZanLibrary::rootAlive() const
{
    return !loaded.isNull();
}
