// SPDX-License-Identifier: MIT
#include "hostconfig.h"

#include "timeout.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

// Sets up a scratch run of a host and talks to it over its standard streams. makeHostFolder lays
// out the same two folder names that writeHostConfig puts under the loader, so one path can serve
// both. askStandardInput needs a process already started, and sends one line for one answer.
bool writeHostConfig(const QString& hostJson, const QString& to, const QString& folder,
                     const QJsonObject& hostSection, const QJsonObject& sections)
{
    QFile file(hostJson);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    config.insert(QStringLiteral("zanhost"), hostSection);
    const QDir dir(folder);
    QJsonObject loader = config.value(QStringLiteral("loader")).toObject();
    loader.insert(QStringLiteral("deployed"), dir.filePath(QStringLiteral("deployed")));
    loader.insert(QStringLiteral("hot-deploy"), dir.filePath(QStringLiteral("hot-deploy")));
    // Loader members go in after the two folders, so a caller's own "deployed" wins; a "zanhost"
    // key here would likewise replace hostSection.
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        if (it.key() == QLatin1String("loader")) {
            const QJsonObject members = it.value().toObject();
            for (auto member = members.begin(); member != members.end(); ++member)
                loader.insert(member.key(), member.value());
        } else {
            config.insert(it.key(), it.value());
        }
    }
    config.insert(QStringLiteral("loader"), loader);
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(QJsonDocument(config).toJson()) > 0;
}

std::unique_ptr<QTemporaryDir> makeHostFolder(const QString& plugin, const QString& name)
{
    std::unique_ptr<QTemporaryDir> folder(new QTemporaryDir);
    const QDir dir(folder->path());
    if (!folder->isValid() || !dir.mkpath(QStringLiteral("deployed")) ||
        !dir.mkpath(QStringLiteral("hot-deploy")) ||
        !QFile::copy(plugin, dir.filePath(QStringLiteral("deployed/") + name)))
        return nullptr;
    return folder;
}

QJsonObject askStandardInput(QProcess* host, const QByteArray& line)
{
    host->write(line + '\n');
    // A read may bring only part of a line, hence the test for a whole one. 30000 / 100 gives at
    // most 300 waits of 100 ms, about 30 s.
    for (int i = 0; i < TestTimeout / 100 && !host->canReadLine(); ++i)
        host->waitForReadyRead(100);
    return QJsonDocument::fromJson(host->readLine()).object();
}
