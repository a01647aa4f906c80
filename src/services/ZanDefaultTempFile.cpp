// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultTempFile.h>

#include <zanbase/ZanTempFileDelegate.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

#include <unistd.h>

const char* const ZanDefaultTempFile::TypeName = "ZanDefaultTempFile*";

namespace {

// The name template becomes a file name inside the folder. An empty name, or one holding a path
// separator ("../x", "a/b"), could make files outside the folder or match every hidden file, so
// it is not used; nor is one holding a NUL, at which the system would cut the file name.
bool isPlainName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

// Removes what an earlier run left in the folder: regular files owned by this user whose names
// are `name` followed by a dot. The name is matched literally and with its case, so wildcard
// characters in it do not widen the match. Symbolic links are never listed (neither a link nor
// its target is removed), nor are directories, FIFOs, sockets or devices. Failures are ignored.
void removeLeftovers(const QString& folder, const QString& name)
{
    QDir dir(folder);
    const QString prefix = name + QLatin1Char('.');
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(prefix) && entry.ownerId() == ::geteuid())
            dir.remove(entry.fileName());
    }
}

} // namespace

ZanDefaultTempFile::ZanDefaultTempFile() = default;

ZanDefaultTempFile::~ZanDefaultTempFile() = default;

QSharedPointer<QTemporaryFile> ZanDefaultTempFile::newFile0()
{
    if (pathTemplate.isNull())
        return QSharedPointer<QTemporaryFile>::create();
    return QSharedPointer<QTemporaryFile>::create(pathTemplate);
}

ZanConfig* ZanDefaultTempFile::getSetZanConfig(ZanConfig* config)
{
    if (!config)
        return nullptr;

    QString folder;
    QString name;
    const QJsonValue section = ZanConfig::toJson(config).value(QLatin1String("filesystem"));
    if (section.isObject()) {
        const QJsonObject filesystem = section.toObject();
        // toString() gives an empty string for a value that is not a string.
        folder = filesystem.value(QLatin1String("temporary-folder")).toString();
        name = filesystem.value(QLatin1String("temporary-fn-template")).toString();
    }

    // An empty folder name would put the files at the file system's root, so it counts as absent.
    if (folder.isEmpty() || !(QFileInfo(folder).isDir() || QDir().mkpath(folder)))
        folder = QDir::tempPath();

    if (!isPlainName(name))
        name = QCoreApplication::applicationName();
    if (isPlainName(name)) {
        removeLeftovers(folder, name);
    } else {
        // Without a usable name of our own, leftovers cannot be told from other programs' files:
        // none are removed, and files get QTemporaryFile's own name inside the folder.
        name = QStringLiteral("qt_temp");
    }

    pathTemplate = QStringLiteral("%1/%2").arg(folder, name);
    return config;
}

ZanEmitter* ZanDefaultTempFile::getSetZanEmitter(ZanEmitter* emitter)
{
    return selfBinding.bind<ZanTempFileDelegate>(this, emitter);
}
