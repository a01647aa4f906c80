// SPDX-License-Identifier: MIT
#include <zanbase/ZanLibrarySet.h>

#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLibrary.h>
#include <zanbase/ZanObject.h>

#include "../core/zanheld_p.h"
#include "../logging/zanreport_p.h"
#include "zanelf_p.h"
#include "zanlibrarysetlink_p.h"
#include "zanversionorder_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

namespace {
// Plug-in files carry the suffix ".dll" on every platform, but QPluginLoader, given a bare
// name, only tries the platform's own library names (NAME, libNAME, NAME.so, ...). So a
// library name is looked up here as a DLL loader does it: in each library path in turn, the
// name as given, then the name with ".dll" appended. Without a match the name goes to
// QPluginLoader unchanged, whose error string then tells what was not found.
QString pluginFile(const QString& name)
{
    const QStringList candidates{name, name + QLatin1String(".dll")};
    const QStringList paths = QCoreApplication::libraryPaths();
    for (const QString& path : paths) {
        const QDir dir(path);
        for (const QString& candidate : candidates) {
            const QFileInfo file(dir.filePath(candidate));
            if (file.isFile())
                return file.absoluteFilePath();
        }
    }
    return name;
}

// Why a plug-in file is not whole, or nothing when it is (or is no ELF file).
QString truncation(const QString& file)
{
    const qint64 needed = zanElfCompleteSize(file);
    const qint64 size = QFileInfo(file).size();
    if (needed < 0 || size >= needed)
        return QString();
    return QStringLiteral("the file is truncated (%1 of %2 bytes)").arg(size).arg(needed);
}

QString familyOf(const QString& name)
{
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// Why the trust checks refuse `file`, or nothing; `signature` receives what a verification found.
// A name that names no file is left to Qt's loader, whose error string says so.
QString trustRefusal(const ZanTrustPolicy& policy, const QString& file, ZanSignature& signature)
{
    if (!QFileInfo::exists(file))
        return QString();
    if (policy.strictModes) {
        const QString modes = zanModeRefusal(file);
        if (!modes.isEmpty())
            return modes;
    }
    // A signature that came with a file is verified whenever keys are listed: a bad one is no
    // less a warning for being optional.
    const bool signedFile = QFileInfo::exists(zanSignatureFile(file));
    if (!policy.requireSignature && !(signedFile && !policy.keys.isEmpty()))
        return QString();
    if (policy.keys.isEmpty())
        return QStringLiteral("signatures are required and no trusted key is configured");
    signature = zanVerifySignature(file, policy.keys);
    return signature.refusal;
}

// The set's trust policy, copied under the lock that guards it.
ZanTrustPolicy policyOf(ZanLibrarySetLink& link)
{
    QMutexLocker locker(&link.viewMutex);
    return link.policy;
}

// The load line's note of a verified signature.
QString signedNote(const ZanSignature& signature)
{
    if (signature.trustedComment.isEmpty() && signature.keyId.isEmpty())
        return QString();
    return QStringLiteral(" (signed with the key %1: %2)").arg(signature.keyId, signature.trustedComment);
}

// Notes that `file` loaded as `name`: no longer refused, and verified with `signature`, if at
// all. Called with the set's mutex held.
void noteTrusted(ZanLibrarySetLink& link, const QString& name, const QString& file,
                 const ZanSignature& signature)
{
    link.refused.remove(file);
    if (!signature.keyId.isEmpty())
        link.signatures.insert(name,
                               QJsonObject{{QStringLiteral("key"), signature.keyId},
                                           {QStringLiteral("trusted-comment"), signature.trustedComment}});
}

// How often the retired files still held are looked at again (ms).
constexpr int RecheckInterval = 200;

// Whether the plug-in declares that its file may be unmapped once it is retired: the key
// zanbase_add_plugin(... UNLOADABLE) has moc write into its metadata.
bool declaresUnloadable(const QJsonObject& metaData)
{
    const QJsonValue value = metaData.value(QLatin1String("zanbase-unloadable"));
    const QJsonValue given = value.isArray() ? value.toArray().at(0) : value;
    return given.toString() == QLatin1String("true") || given.toBool();
}
} // namespace

bool zanDeclaredVersion(const QJsonObject& metaData, QString* version)
{
    // moc writes a key given on its command line as an array of one string.
    const QJsonValue value = metaData.value(QLatin1String("zanbase-version"));
    const QJsonValue given = value.isArray() ? value.toArray().at(0) : value;
    version->clear();
    if (given.isUndefined())
        return true;
    // It goes into log lines and reports as it stands: plain characters only, and short.
    static const QRegularExpression usable(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+~_-]{0,63}$"));
    if (!given.isString() || !usable.match(given.toString()).hasMatch())
        return false;
    *version = given.toString();
    return true;
}

ZanLibrarySet::ZanLibrarySet(QString name, QString folder, ZanEmitter* emitter)
    : link(QSharedPointer<ZanLibrarySetLink>::create(this))
{
    link->emitter = emitter;
    link->recheck = new QTimer(this);
    link->recheck->setInterval(RecheckInterval);
    connect(link->recheck, &QTimer::timeout, this, &ZanLibrarySet::recheckRetired);
    ZanEmitter::inject(emitter, this);
    loadAll(familyOf(name), folder, emitter);
}

ZanLibrarySet::~ZanLibrarySet()
{
    {
        QMutexLocker locker(&link->mutex);
        link->set = nullptr;
    }
    // The bus plug-ins this set loaded keep themselves only as long as it lives.
    link->endServing().clear();
    // Retired files still held stay mapped: their loaders go without unloading them.
    QMutexLocker locker(&mutex);
    link->retired.clear();
    link->unloadable.clear();
    link->versions.clear();
    publishVersions();
}

QSharedPointer<ZanLibrary> ZanLibrarySet::load(QString name, QString folder, ZanEmitter* emitter)
{
    const int dot = name.indexOf(QLatin1Char('.'));
    QMutexLocker locker(&mutex);
    if (dot == -1) {
        if (libraries.isEmpty())
            return loadAll(name, folder, emitter);
        return libraries.value(name).toStrongRef();
    }
    if (libraries.contains(name))
        return libraries.value(name.left(dot)).toStrongRef();
    return loadOne(name, folder, emitter);
}

QSharedPointer<ZanLibrary> ZanLibrarySet::loaded(QString name)
{
    QMutexLocker locker(&mutex);
    return libraries.value(name).toStrongRef();
}

QSharedPointer<ZanLibrary> ZanLibrarySet::loadAll(QString name, QString folder, ZanEmitter* emitter)
{
    QSharedPointer<ZanLibrary> result = loaded(name);
    if (!result)
        result = loadOne(name, folder, emitter);
    // An empty folder name would list the current directory, whatever it happens to be.
    if (folder.isEmpty())
        return result;
    // In the order they were deployed, so a restart ends with the version that served last.
    const QStringList files = zanDeployOrder(
        QDir(folder).entryList(QStringList(QStringLiteral("%1.*.dll").arg(name)), QDir::Files));
    for (const QString& file : files) {
        const QString base = QFileInfo(file).completeBaseName();
        QMutexLocker locker(&mutex);
        result = libraries.value(base).toStrongRef();
        if (!result)
            result = loadOne(base, folder, emitter);
    }
    return result;
}

QSharedPointer<ZanLibrary> ZanLibrarySet::loadOne(QString name, QString folder, ZanEmitter* emitter)
{
    Q_UNUSED(folder)
    const QString file = pluginFile(name);
    ZanSignature signature;
    // Before anything opens the file, Qt's loader reading its metadata included.
    const QString refusal = trustRefusal(policyOf(*link), file, signature);
    if (!refusal.isEmpty()) {
        refuse(file, refusal);
        link->failedLoads.fetch_add(1, std::memory_order_relaxed);
        return QSharedPointer<ZanLibrary>();
    }
    QSharedPointer<QPluginLoader> loader(new QPluginLoader(file));
    // Qt's loader names the file it resolved: a symbolic link's target, or nothing when no file
    // was found. The unload request purges and reports under the library name kept here.
    loader->setObjectName(name);
    // Every symbol is bound when the file loads, on this thread, before the plug-in serves: a
    // plug-in that needs a function nothing provides fails its load here rather than ending
    // the process at the first call that needs it, and the first calls into a new version on
    // other threads do not pay for binding.
    QSharedPointer<ZanLibrary> library(new ZanLibrary(loader, this));
    // A cut ELF file may still map and load (its metadata sits near the start on Qt 6), then
    // fault when a missing page is touched: it is refused before the loader opens it.
    const QString cut = truncation(file);
    QString failure = cut;
    // Qt's plug-in loader keeps every file mapped for good (PreventUnloadHint) unless told
    // otherwise; only a plug-in that promises to leave nothing behind is loaded without it.
    const bool unloadable = cut.isEmpty() && declaresUnloadable(loader->metaData());
    const QString version = cut.isEmpty() ? declaredVersion(name, *loader) : QString();
    loader->setLoadHints(unloadable ? QLibrary::ResolveAllSymbolsHint
                                    : loader->loadHints() | QLibrary::ResolveAllSymbolsHint);
    // The bytes verified are the bytes loaded: a file changed since is refused.
    if (signature.identity.size >= 0 && zanFileIdentity(file) != signature.identity) {
        refuse(file, QStringLiteral("the file changed between its check and its load"));
        link->failedLoads.fetch_add(1, std::memory_order_relaxed);
        return QSharedPointer<ZanLibrary>();
    }
    // Counted before its root is made and injected: what the root hands the library from its
    // constructor or its setters (a subscriber, a job) is noted too.
    if (unloadable)
        zanUnloadableMapped(1);
    if (!cut.isEmpty() || !library->load(library, emitter, &failure)) {
        if (unloadable)
            zanUnloadableMapped(-1);
        report(QStringLiteral("failed to load %1: %2")
                   .arg(name, failure.isEmpty() ? loader->errorString() : failure));
        link->failedLoads.fetch_add(1, std::memory_order_relaxed);
        return QSharedPointer<ZanLibrary>();
    }
    namedLogger.log(1,
                    QStringLiteral("loaded: %1%2").arg(zanVersioned(name, version), signedNote(signature)));
    keepLoaded(name, file, library, loader.data(), signature, version, unloadable);
    return library;
}

// The version `loader`'s metadata declares, empty when none; one that is not a version is
// reported and left out.
QString ZanLibrarySet::declaredVersion(const QString& name, const QPluginLoader& loader)
{
    QString version;
    if (!zanDeclaredVersion(loader.metaData(), &version))
        report(QStringLiteral("%1 declares a version that is not one (at most 64 letters, digits and "
                              ".+~_-): shown without")
                   .arg(name));
    return version;
}

// Notes a library that loaded: its signature, version and mapping, and its names in the table.
void ZanLibrarySet::keepLoaded(const QString& name, const QString& file,
                               const QSharedPointer<ZanLibrary>& library, QPluginLoader* loader,
                               const ZanSignature& signature, const QString& version, bool unloadable)
{
    link->loads.fetch_add(1, std::memory_order_relaxed);
    QMutexLocker locker(&mutex);
    noteTrusted(*link, name, file, signature);
    if (!version.isEmpty())
        link->versions.insert(loader, {name, version});
    // The root's meta-object is the plug-in's own data: it tells where the file is mapped.
    if (unloadable && library->loaded)
        link->unloadable.insert(loader, ZanMappedFile::containing(library->loaded->metaObject()));
    else if (unloadable)
        zanUnloadableMapped(-1);
    libraries.insert(name, library);
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot != -1)
        libraries.insert(name.left(dot), library);
    publishVersions();
}

void ZanLibrarySet::unloadSlot(QSharedPointer<QPluginLoader> loader)
{
    if (!loader)
        return;
    const QString base = loader->objectName().isEmpty() ? QFileInfo(loader->fileName()).completeBaseName()
                                                        : loader->objectName();
    const int dot = base.indexOf(QLatin1Char('.'));
    QMutexLocker locker(&mutex);
    QString family = base;
    if (dot != -1) {
        libraries.remove(base);
        family = base.left(dot);
    }
    const QList<QWeakPointer<ZanLibrary>> entries = libraries.values(family);
    libraries.remove(family);
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (!it->isNull())
            libraries.insert(family, *it);
    }
    link->signatures.remove(base);
    publishVersions();
    ZanRetiredFile retired{loader,
                           base,
                           loader->fileName(),
                           link->unloadable.take(loader.data()),
                           {},
                           false,
                           link->versions.take(loader.data()).version};
    if (!retired.mapped.isEmpty()) {
        locker.unlock();
        if (unloadRetired(retired))
            return;
        namedLogger.log(
            1, QStringLiteral("kept mapped: %1: %2").arg(base, retired.keepers.join(QLatin1String(", "))));
        locker.relock();
        link->retired.append(retired);
        publishVersions();
        link->recheck->start();
        return;
    }
    // Qt deletes the root if it is still there and closes the file, which stays mapped.
    if (!loader->unload()) {
        report(QStringLiteral("failed to unload: %1").arg(base));
        return;
    }
    namedLogger.log(1, QStringLiteral("unloaded: %1").arg(base));
    retired.loader.reset();
    retired.forGood = true;
    retired.keepers =
        QStringList(QStringLiteral("mapped for good: the plug-in does not declare that it may be unloaded"));
    link->retired.append(retired);
    publishVersions();
}

bool ZanLibrarySet::unloadRetired(ZanRetiredFile& retired)
{
    retired.keepers = zanKeepersOf(retired.mapped, link->emitter);
    if (!retired.keepers.isEmpty())
        return false;
    if (!retired.loader->unload()) {
        report(QStringLiteral("failed to unload: %1").arg(retired.name));
        return true;
    }
    namedLogger.log(1, QStringLiteral("unloaded: %1").arg(retired.name));
    zanUnloadableMapped(-1);
    // The system keeps a file mapped while something else loaded it too, or when it was marked
    // never to be unloaded as it was loaded (unique symbols).
    if (!ZanMappedFile::containing(retired.mapped.start()).isEmpty()) {
        retired.loader.reset();
        retired.forGood = true;
        retired.keepers = QStringList(QStringLiteral("mapped for good: the system keeps the file mapped"));
        QMutexLocker locker(&mutex);
        link->retired.append(retired);
        publishVersions();
    }
    return true;
}

void ZanLibrarySet::recheckRetired()
{
    QList<ZanRetiredFile> held;
    {
        QMutexLocker locker(&mutex);
        for (auto it = link->retired.begin(); it != link->retired.end();) {
            if (it->forGood) {
                ++it;
                continue;
            }
            held.append(*it);
            it = link->retired.erase(it);
        }
    }
    QList<ZanRetiredFile> still;
    for (ZanRetiredFile& retired : held) {
        if (!unloadRetired(retired))
            still.append(retired);
    }
    QMutexLocker locker(&mutex);
    link->retired.append(still);
    publishVersions();
    if (still.isEmpty())
        link->recheck->stop();
}

ZanLogger* ZanLibrarySet::getSetZanLogger(ZanLogger* logger)
{
    if (!logger || zanLogger)
        return zanLogger;
    zanLogger = logger;
    namedLogger = ZanNamedLogger(logger, QStringLiteral("zanbase"));
    return zanLogger;
}

ZanConfig* ZanLibrarySet::getSetZanConfig(ZanConfig* config)
{
    if (!config)
        return config;
    const ZanTrustPolicy policy = zanTrustPolicy(ZanConfig::toJson(config), nullptr);
    // Not the set's mutex: this runs inside an injection, under the emitter's lock.
    QMutexLocker locker(&link->viewMutex);
    if (link->configured)
        return config;
    link->configured = true;
    link->policy = policy;
    return config;
}

void ZanLibrarySet::report(const QString& text)
{
    zanReport(zanLogger, namedLogger, 1, text);
}

void ZanLibrarySet::refuse(const QString& file, const QString& reason)
{
    report(QStringLiteral("refused %1: %2").arg(file, reason));
    QMutexLocker locker(&mutex);
    link->refused.insert(file, reason);
    publishVersions();
}

void ZanLibrarySet::publishVersions()
{
    // Every version is entered under the family name too, newest first.
    QString family;
    for (auto it = libraries.cbegin(); it != libraries.cend(); ++it) {
        if (!it.key().contains(QLatin1Char('.'))) {
            family = it.key();
            break;
        }
    }
    QList<ZanLibrarySetLink::RetiredView> retired;
    for (const ZanRetiredFile& file : qAsConst(link->retired))
        retired.append({file.name, file.file, file.keepers.join(QLatin1String(", ")), file.version});
    QHash<QString, QString> versions;
    for (const ZanLibrarySetLink::Declared& declared : qAsConst(link->versions))
        versions.insert(declared.name, declared.version);
    QMutexLocker locker(&link->viewMutex);
    link->viewEntries = libraries.values(family);
    link->viewRetired = retired;
    link->viewRefused = link->refused;
    link->viewSignatures = link->signatures;
    link->viewVersions = versions;
}

namespace {
// A declared version as the status shows it: null when there is none.
QJsonValue versionValue(const QString& version)
{
    return version.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(version);
}

// The family's versions in load order, then the retired files still mapped, oldest first.
QJsonArray versionsOf(ZanLibrarySetLink& link)
{
    QList<QWeakPointer<ZanLibrary>> entries;
    QList<ZanLibrarySetLink::RetiredView> retired;
    QHash<QString, QJsonObject> signatures;
    QHash<QString, QString> declared;
    QSharedPointer<ZanLibrary> current;
    {
        QMutexLocker locker(&link.viewMutex);
        entries = link.viewEntries;
        retired = link.viewRetired;
        signatures = link.viewSignatures;
        declared = link.viewVersions;
    }
    // Strong pointers are taken outside the lock: one of them may turn out to be the last and
    // then post the library's unload request as it goes.
    QList<QSharedPointer<ZanLibrary>> held;
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        held.append(it->toStrongRef());
    if (!entries.isEmpty())
        current = held.last();
    QJsonArray list;
    for (const QSharedPointer<ZanLibrary>& library : qAsConst(held)) {
        QJsonObject version;
        if (!library) {
            version.insert(QStringLiteral("name"), QJsonValue::Null);
            version.insert(QStringLiteral("kept"),
                           QStringLiteral("released; its unload is pending in the set's thread"));
            list.append(version);
            continue;
        }
        const bool isCurrent = library == current;
        version.insert(QStringLiteral("name"), library->name());
        version.insert(QStringLiteral("version"), versionValue(declared.value(library->name())));
        version.insert(QStringLiteral("file"), library->fileName());
        version.insert(QStringLiteral("current"), isCurrent);
        version.insert(QStringLiteral("root-alive"), library->rootAlive());
        if (signatures.contains(library->name()))
            version.insert(QStringLiteral("signature"), signatures.value(library->name()));
        if (!isCurrent)
            version.insert(QStringLiteral("kept"), library->rootAlive()
                                                       ? QStringLiteral("its root object is still referenced")
                                                       : QStringLiteral("its library is still held"));
        list.append(version);
    }
    for (const ZanLibrarySetLink::RetiredView& file : qAsConst(retired)) {
        list.append(QJsonObject{{QStringLiteral("name"), file.name},
                                {QStringLiteral("version"), versionValue(file.version)},
                                {QStringLiteral("file"), file.file},
                                {QStringLiteral("current"), false},
                                {QStringLiteral("root-alive"), false},
                                {QStringLiteral("mapped"), true},
                                {QStringLiteral("kept"), file.kept}});
    }
    return list;
}
} // namespace

QJsonObject ZanLibrarySet::status()
{
    const QJsonArray versions = versionsOf(*link);
    QJsonValue current = QJsonValue::Null;
    for (const QJsonValue& version : versions) {
        if (version.toObject().value(QStringLiteral("current")).toBool())
            current = version.toObject().value(QStringLiteral("name"));
    }
    QJsonArray refused;
    {
        QMutexLocker locker(&link->viewMutex);
        for (auto it = link->viewRefused.cbegin(); it != link->viewRefused.cend(); ++it)
            refused.append(
                QJsonObject{{QStringLiteral("file"), it.key()}, {QStringLiteral("reason"), it.value()}});
    }
    return QJsonObject{{QStringLiteral("current"), current},
                       {QStringLiteral("versions"), versions},
                       {QStringLiteral("refused"), refused},
                       {QStringLiteral("loads"), link->loads.load(std::memory_order_relaxed)},
                       {QStringLiteral("failed-loads"), link->failedLoads.load(std::memory_order_relaxed)}};
}
