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

namespace {
// Carries the state of `giver` over to `taker`; false, with why in `why`, when it was not.
bool carryState(ZanHandOver* giver, ZanHandOver* taker, const QString& from, const QString& to, QString* why)
{
    if (!giver || !taker) {
        *why = giver ? QStringLiteral("%1 does not take over").arg(to)
                     : QStringLiteral("%1 does not hand over").arg(from);
        return false;
    }
    QJsonObject state;
    QString thrown;
    if (!zanCaught([&] { state = giver->handOver(); }, thrown)) {
        *why = QStringLiteral("the handOver() of %1 %2").arg(from, thrown);
        return false;
    }
    if (!zanCaught([&] { taker->takeOver(state); }, thrown)) {
        *why = QStringLiteral("the takeOver() of %1 %2").arg(to, thrown);
        return false;
    }
    return true;
}
} // namespace

void ZanLibrary::handOver(ZanObject* object)
{
    ZanLibrarySet* owner = set ? set->set : nullptr;
    if (!owner || !loader)
        return;
    // The family's current version is the one the new root takes over from.
    const QString name = loader->objectName();
    const QString family = name.left(name.indexOf(QLatin1Char('.')));
    QSharedPointer<ZanLibrary> current;
    QString from;
    {
        QMutexLocker locker(&owner->mutex);
        current = owner->libraries.value(family.isEmpty() ? name : family).toStrongRef();
        if (current)
            from = zanVersioned(current->name(), set->versions.value(current->loader.data()).version);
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
    ZanHandOver* taker = qobject_cast<ZanHandOver*>(object);
    // Versions of which neither takes part have no state to lose: nothing is said.
    if (!giver && !taker)
        return;
    QString version;
    zanDeclaredVersion(loader->metaData(), &version);
    const QString to = zanVersioned(name, version);
    const QString line = QStringLiteral("hand-over from %1 to %2: ").arg(from, to);
    QString why;
    if (carryState(giver, taker, from, to, &why))
        owner->namedLogger.log(1, line + QStringLiteral("state carried"));
    else if (giver && taker)
        owner->report(line + QStringLiteral("state not carried: ") + why);
    else
        owner->namedLogger.log(1, line + QStringLiteral("state not carried: ") + why);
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
