// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultLoader.h>

#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanLoaderDelegate.h>

#include "../logging/zanreport_p.h"
#include "zandefaultloader_p.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

// The hot-deploy side of this class (the watchers, moving and loading dropped files, removing
// old versions) is in zandefaultloader_hotdeploy.cpp.

const char* const ZanDefaultLoader::TypeName = "ZanDefaultLoader*";

namespace {
// The steps of applying the "loader" section of the configuration (see getSetZanConfig).

// What ZanDefaultLoader::resolve does, for the steps here that are not members.
bool resolveFolder(const QString& path, QDir& dir)
{
    if (QDir::isRelativePath(path)) {
        QDir application(QCoreApplication::applicationDirPath());
        if (!application.cd(path))
            return false;
        dir = application;
        return true;
    }
    const QDir absolute(path);
    if (!absolute.exists())
        return false;
    dir = absolute;
    return true;
}

// The text under `key`, or `fallback` when it is absent or empty.
QString textOf(const QJsonObject& section, const char* key, const QString& fallback)
{
    const QString given = section.value(QLatin1String(key)).toString();
    return given.isEmpty() ? fallback : given;
}

// The absolute paths of the folders named in the array under `key` that exist; empty names
// and folders that do not exist are left out.
QStringList foldersOf(const QJsonObject& section, const char* key)
{
    QStringList paths;
    const QJsonArray names = section.value(QLatin1String(key)).toArray();
    for (const QJsonValue& name : names) {
        QDir dir;
        if (!name.toString().isEmpty() && resolveFolder(name.toString(), dir))
            paths.append(dir.absolutePath());
    }
    return paths;
}

// Reads "keep-versions" into `keepVersions` when it is a non-negative integer; false when it
// is given as anything else (`keepVersions` then stays as it was).
bool readKeepVersions(const QJsonValue& keep, int& keepVersions)
{
    if (keep.isDouble() && keep.toDouble() >= 0 && keep.toDouble() == double(keep.toInt())) {
        keepVersions = keep.toInt();
        return true;
    }
    return keep.isUndefined();
}

void addLibraryPaths(const QStringList& paths)
{
    for (const QString& path : paths)
        QCoreApplication::addLibraryPath(path);
}

// Notes `name` in `noted`, under `lock`, for as long as it lives.
class NoteWhileAlive
{
public:
    NoteWhileAlive(QMutex& lock, QString& noted, const QString& name)
        : lock(lock)
        , noted(noted)
    {
        QMutexLocker locker(&lock);
        noted = name;
    }
    ~NoteWhileAlive()
    {
        QMutexLocker locker(&lock);
        noted.clear();
    }
    Q_DISABLE_COPY(NoteWhileAlive)

private:
    QMutex& lock;
    QString& noted;
};

// The dropped files the loader refused, each {"file", "reason"}.
QJsonArray refusedDrops(ZanDefaultLoaderPrivate& d)
{
    QJsonArray list;
    QMutexLocker locker(&d.refusedMutex);
    for (auto it = d.refused.cbegin(); it != d.refused.cend(); ++it)
        list.append(QJsonObject{{QStringLiteral("file"), it.key()}, {QStringLiteral("reason"), it.value()}});
    return list;
}

// Puts `paths` in front of the process's PATH.
void prependToPath(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    // The platform's separator: ';' would break every program lookup outside Windows.
    const QChar separator = QDir::listSeparator();
    const QString old = QString::fromLocal8Bit(qgetenv("PATH"));
    QString joined = paths.join(separator);
    if (!old.isEmpty())
        joined += separator + old;
    qputenv("PATH", joined.toLocal8Bit());
}
} // namespace

ZanDefaultLoader::ZanDefaultLoader()
    : d(new ZanDefaultLoaderPrivate)
{
    setUpHotDeploy();
}

ZanDefaultLoader::~ZanDefaultLoader() = default;

QJsonObject ZanDefaultLoader::status()
{
    QHash<QString, QSharedPointer<ZanLibrarySet>> families;
    QString loadingNow;
    {
        // Not the loader's mutex, which a load holds: the table is written under both.
        QMutexLocker locker(&loadingMutex);
        families = sets;
        loadingNow = loadingName;
    }
    QStringList names = families.keys();
    names.sort();
    QJsonArray list;
    QJsonArray refused = refusedDrops(*d);
    for (const QString& family : qAsConst(names)) {
        QJsonObject entry = families.value(family)->status();
        entry.insert(QStringLiteral("library"), family);
        list.append(entry);
        const QJsonArray loadsRefused = entry.value(QLatin1String("refused")).toArray();
        for (const QJsonValue& file : loadsRefused)
            refused.append(file);
    }
    return QJsonObject{
        {QStringLiteral("plugins"), list},
        {QStringLiteral("loading"), loadingNow.isEmpty() ? QJsonValue::Null : QJsonValue(loadingNow)},
        {QStringLiteral("refused"), refused}};
}

void ZanDefaultLoader::setKeepVersions(int count)
{
    keepVersions = qMax(-1, count);
}

QSharedPointer<ZanLibrary> ZanDefaultLoader::loaded0(QString name)
{
    const QString family = basen(name);
    QMutexLocker locker(&mutex);
    const auto found = sets.constFind(family);
    if (found == sets.constEnd())
        return QSharedPointer<ZanLibrary>();
    return found.value()->loaded(name);
}

QSharedPointer<ZanLibrary> ZanDefaultLoader::load0(QString name)
{
    const QString family = basen(name);
    QMutexLocker locker(&mutex);
    const NoteWhileAlive note(loadingMutex, loadingName, name);
    QSharedPointer<ZanLibrarySet> set = sets.value(family);
    if (!set) {
        set.reset(new ZanLibrarySet(name, deployedPath, zanEmitter));
        {
            QMutexLocker setsLocker(&loadingMutex);
            sets.insert(family, set);
        }
        // The new set has just tried the whole family; when that failed, trying it again at
        // once would only fail (and be reported) a second time.
        if (!name.contains(QLatin1Char('.')))
            return set->loaded(name);
    }
    return set->load(name, deployedPath, zanEmitter);
}

ZanLogger* ZanDefaultLoader::getSetZanLogger(ZanLogger* logger)
{
    if (!logger || zanLogger)
        return zanLogger;
    zanLogger = logger;
    namedLogger = ZanNamedLogger(logger, QStringLiteral("zanbase"));
    return zanLogger;
}

ZanEmitter* ZanDefaultLoader::getSetZanEmitter(ZanEmitter* emitter)
{
    if (!emitter || zanEmitter)
        return zanEmitter;
    zanEmitter = emitter;
    selfBinding.bind<ZanLoaderDelegate>(this, emitter);
    return zanEmitter;
}

ZanConfig* ZanDefaultLoader::getSetZanConfig(ZanConfig* config)
{
    if (!config || zanConfig)
        return config;
    zanConfig = config;

    const QJsonObject document = ZanConfig::toJson(config);
    QStringList problems;
    d->policy = zanTrustPolicy(document, &problems);
    for (const QString& problem : qAsConst(problems))
        report(problem);
    const QJsonValue value = document.value(QLatin1String("loader"));
    if (!value.isObject()) {
        ZanLogger::warning(zanLogger,
                           QStringLiteral("Can't parse loader configuration (json object required)"));
        return config;
    }
    const QJsonObject section = value.toObject();
    int keep = keepVersions;
    const bool keepRead = readKeepVersions(section.value(QLatin1String("keep-versions")), keep);
    keepVersions = keep;
    if (!keepRead)
        report(QStringLiteral(
            "Can't parse loader keep-versions (non-negative integer required): every version is kept"));
    addLibraryPaths(foldersOf(section, "add-library-path"));
    prependToPath(foldersOf(section, "add-path"));

    QDir deployed;
    if (!resolve(textOf(section, "deployed", QStringLiteral("deployed")), deployed))
        return config;
    deployedPath = deployed.absolutePath();
    QCoreApplication::addLibraryPath(deployedPath);

    const QJsonArray loadList = section.value(QLatin1String("load-list")).toArray();
    for (const QJsonValue& name : loadList) {
        if (!name.toString().isEmpty())
            load0(name.toString());
    }

    startHotDeploy(textOf(section, "hot-deploy", QStringLiteral("hot-deploy")));
    return config;
}

bool ZanDefaultLoader::resolve(const QString& path, QDir& dir)
{
    return resolveFolder(path, dir);
}

QString ZanDefaultLoader::undecorate(const QString& name)
{
    if (name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        return name.left(name.size() - 4);
    return name;
}

QString ZanDefaultLoader::basen(const QString& name)
{
    const QString undecorated = undecorate(name);
    const int dot = undecorated.indexOf(QLatin1Char('.'));
    return dot == -1 ? undecorated : undecorated.left(dot);
}

void ZanDefaultLoader::report(const QString& text)
{
    zanReport(zanLogger, namedLogger, 2, text);
}
