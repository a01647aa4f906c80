#include <zanbase/ZanDefaultLoader.h>

#include <zanbase/ZanLibrarySet.h>
#include <zanbase/ZanLoaderDelegate.h>

#include "../core/zanregistration_p.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

const char* const ZanDefaultLoader::TypeName = zanRegisterTypeName<ZanDefaultLoader>("ZanDefaultLoader*");

namespace {
// Files that are not yet complete are looked at again this often (ms)...
constexpr int RetryInterval = 50;
// ...until their plug-in metadata appears, or they have not changed for this long (ms).
constexpr qint64 SettleInterval = 1000;
} // namespace

ZanDefaultLoader::ZanDefaultLoader()
{
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &ZanDefaultLoader::directoryChangedSlot);
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(RetryInterval);
    connect(&retryTimer, &QTimer::timeout, this, [this] {
        QStringList names = waiting.keys();
        names.sort(Qt::CaseInsensitive);
        deploy(names);
    });
}

ZanDefaultLoader::~ZanDefaultLoader() = default;

QHash<QString, QSharedPointer<ZanLibrarySet>> ZanDefaultLoader::librarySets()
{
    QMutexLocker locker(&mutex);
    return sets;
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
    QSharedPointer<ZanLibrarySet>& set = sets[family];
    if (!set) {
        set.reset(new ZanLibrarySet(name, deployedPath, zanEmitter));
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

    const QJsonValue value = ZanConfig::toJson(config).value(QLatin1String("loader"));
    if (!value.isObject()) {
        ZanLogger::warning(zanLogger,
                           QStringLiteral("Can't parse loader configuration (json object required)"));
        return config;
    }
    const QJsonObject section = value.toObject();
    const auto text = [&section](const char* key, const QString& fallback) {
        const QString given = section.value(QLatin1String(key)).toString();
        return given.isEmpty() ? fallback : given;
    };
    const auto folders = [&section](const char* key) {
        QStringList paths;
        const QJsonArray names = section.value(QLatin1String(key)).toArray();
        for (const QJsonValue& name : names) {
            QDir dir;
            if (!name.toString().isEmpty() && resolve(name.toString(), dir))
                paths.append(dir.absolutePath());
        }
        return paths;
    };
    const QString hotDeployName = text("hot-deploy", QStringLiteral("hot-deploy"));
    const QString deployedName = text("deployed", QStringLiteral("deployed"));

    const QStringList libraryPaths = folders("add-library-path");
    for (const QString& path : libraryPaths)
        QCoreApplication::addLibraryPath(path);

    const QStringList paths = folders("add-path");
    if (!paths.isEmpty()) {
        // The platform's separator: ';' would break every program lookup outside Windows.
        const QChar separator = QDir::listSeparator();
        const QString old = QString::fromLocal8Bit(qgetenv("PATH"));
        QString joined = paths.join(separator);
        if (!old.isEmpty())
            joined += separator + old;
        qputenv("PATH", joined.toLocal8Bit());
    }

    QDir dir;
    if (!resolve(deployedName, dir))
        return config;
    deployedPath = dir.absolutePath();
    QCoreApplication::addLibraryPath(deployedPath);

    const QJsonArray loadList = section.value(QLatin1String("load-list")).toArray();
    for (const QJsonValue& name : loadList) {
        if (!name.toString().isEmpty())
            load0(name.toString());
    }

    if (!resolve(hotDeployName, dir))
        return config;
    const QString hotDeployPath = dir.absolutePath();
    // Watching the deployed folder itself would move every file in it to a new stamped name,
    // again and again, each move changing the folder once more.
    if (QFileInfo(hotDeployPath).canonicalFilePath() == QFileInfo(deployedPath).canonicalFilePath())
        return config;
    directoryChangedSlot(hotDeployPath);
    watcher.addPath(hotDeployPath);
    return config;
}

bool ZanDefaultLoader::resolve(const QString& path, QDir& dir)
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

void ZanDefaultLoader::directoryChangedSlot(QString n)
{
    namedLogger.log(2, QStringLiteral("hot-deploy folder changed: %1").arg(n));
    const QStringList names = QDir(n).entryList(QStringList(QStringLiteral("*.dll")));
    if (n != waitingFolder) {
        waiting.clear();
        waitingFolder = n;
    }
    // Files that waited and are gone (moved or deleted by someone else) wait no longer.
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (names.contains(it.key()))
            ++it;
        else
            it = waiting.erase(it);
    }
    deploy(names);
}

// Moves each named file of waitingFolder into the deployed folder and loads it, in the order
// given. Symbolic links are left alone. A file that cannot be moved stays and is tried again
// on the next change of the folder; one that is not yet complete waits (see complete()).
void ZanDefaultLoader::deploy(const QStringList& names)
{
    QDir source(waitingFolder);
    const QDir target(deployedPath);
    for (const QString& name : names) {
        const QFileInfo file(source.filePath(name));
        if (file.isSymLink())
            continue;
        if (!file.exists()) {
            waiting.remove(name);
            continue;
        }
        if (!complete(name, file))
            continue;
        QString moved = name;
        if (target.exists(name)) {
            const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
            moved = QStringLiteral("%1.%2.%3").arg(file.completeBaseName(), stamp, file.suffix());
        }
        const QString to = target.filePath(moved);
        if (!source.rename(name, to)) {
            report(QStringLiteral("failed to rename %1 to %2").arg(source.filePath(name), to));
            continue;
        }
        load0(QFileInfo(moved).completeBaseName());
    }
    if (!waiting.isEmpty())
        retryTimer.start();
}

// Whether a file dropped into the hot-deploy folder may be moved now. A copying tool writes
// a file in chunks and the folder signals only when the file appears, so a file may be
// looked at half-written. A plug-in is taken at once when Qt reads its metadata from it
// without loading it: that needs the section table, which sits at the end of an ELF or PE
// file, so a plug-in still being written (or truncated) shows none. A file without metadata
// waits: it is looked at again every RetryInterval until its metadata appears, or until its
// size and modification time have not changed for SettleInterval (a truncated plug-in, or a
// file that is no plug-in at all); it is then handled like any other file, moved, and
// reported by its library set when it does not load. So a plug-in copied in slowly is moved
// once, complete, right after its last write, unless its writer pauses longer than
// SettleInterval.
bool ZanDefaultLoader::complete(const QString& name, const QFileInfo& file)
{
    if (!file.isFile() || !QPluginLoader(file.absoluteFilePath()).metaData().isEmpty()) {
        waiting.remove(name);
        return true;
    }
    Waiting& entry = waiting[name];
    const QDateTime modified = file.lastModified();
    if (!entry.unchanged.isValid() || entry.size != file.size() || entry.modified != modified) {
        entry.size = file.size();
        entry.modified = modified;
        entry.unchanged.start();
        return false;
    }
    if (entry.unchanged.elapsed() < SettleInterval)
        return false;
    waiting.remove(name);
    return true;
}

void ZanDefaultLoader::report(const QString& text)
{
    if (zanLogger && ZanLogger::warning(zanLogger))
        ZanLogger::warning(zanLogger, text);
    else
        namedLogger.log(2, text);
}
