// SPDX-License-Identifier: MIT
#include <zanbase/ZanLibrary.h>

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanHandOver.h>
#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanObject.h>

#include "../core/zancaught_p.h"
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
    // The queued call carries the loader in a functor made here, before it is posted (a
    // queued call by name would copy it inside Qt, where the race detector cannot see it).
    if (ZanLibrarySet* owner = set->set)
        QMetaObject::invokeMethod(
            owner, [owner, loader = loader] { owner->unloadSlot(loader); }, Qt::QueuedConnection);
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

bool ZanLibrary::load(QSharedPointer<ZanLibrary> self, ZanEmitter* emitter, QString* failure)
{
    if (!loader)
        return false;
    // The root object's constructor is the plug-in's code: what it throws fails this load only.
    QObject* instance = nullptr;
    QString thrown;
    if (!zanCaught([&] { instance = loader->instance(); }, thrown)) {
        if (failure)
            *failure = QStringLiteral("its root object's constructor %1").arg(thrown);
        return false;
    }
    ZanObject* object = qobject_cast<ZanObject*>(instance);
    if (!object) {
        if (failure && instance)
            *failure = QStringLiteral("its root object is a %1; a ZanObject was expected")
                           .arg(QLatin1String(instance->metaObject()->className()));
        return false;
    }
    object->library = std::move(self);
    loaded = object;
    handOver(object);
    ZanEmitter::inject(emitter, object);
    return true;
}

void ZanLibrary::handOver(ZanObject* object)
{
    ZanHandOver* taker = qobject_cast<ZanHandOver*>(object);
    ZanLibrarySet* owner = set ? set->set : nullptr;
    if (!taker || !owner || !loader)
        return;
    // The family's current version is the one the new root takes over from.
    const QString name = loader->objectName();
    const QString family = name.left(name.indexOf(QLatin1Char('.')));
    QSharedPointer<ZanLibrary> current;
    {
        QMutexLocker locker(&owner->mutex);
        current = owner->libraries.value(family.isEmpty() ? name : family).toStrongRef();
    }
    if (!current || current->loaded.isNull())
        return;
    // Held so that callers on other threads letting go of it cannot delete it meanwhile; one
    // that is being deleted already has nothing to hand over.
    QSharedPointer<QObject> holder;
    ZanObject* previous = current->loaded.data();
    if (!previous || !zanHoldIfAlive(previous, holder) || current->loaded.isNull())
        return;
    ZanHandOver* giver = qobject_cast<ZanHandOver*>(previous);
    if (!giver)
        return;
    QJsonObject state;
    QString thrown;
    if (!zanCaught([&] { state = giver->handOver(); }, thrown)) {
        owner->report(QStringLiteral("%1 handed nothing over: its handOver() %2")
                          .arg(current->loader->objectName(), thrown));
        return;
    }
    if (!zanCaught([&] { taker->takeOver(state); }, thrown))
        owner->report(QStringLiteral("%1 starts without the state of %2: its takeOver() %3")
                          .arg(name, current->loader->objectName(), thrown));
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
