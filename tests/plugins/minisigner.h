// SPDX-License-Identifier: MIT
#pragma once

// Keys and detached signatures made by the signing tool operators use ("minisign"), for the
// plug-in tests and the hot-deploy benchmark: a key pair per name in a folder, signatures of
// files as the tool writes them.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

class Minisigner
{
public:
    explicit Minisigner(const QString& folder)
        : folder(folder)
    {}

    static QString tool() { return QStandardPaths::findExecutable(QStringLiteral("minisign")); }

    // Makes the key pair `name` (no password); the public key's line, empty on failure.
    QString makeKey(const QString& name) const
    {
        if (!run({QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"), QStringLiteral("-p"),
                  publicKeyFile(name), QStringLiteral("-s"), secretKeyFile(name)}))
            return QString();
        QFile file(publicKeyFile(name));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        const QList<QByteArray> lines = file.readAll().split('\n');
        return lines.size() > 1 ? QString::fromLatin1(lines.at(1).trimmed()) : QString();
    }

    // Signs `file` with the key `name` into `signature` (by default beside it, "FILE.minisig");
    // the tool's own trusted comment (time and file name) unless `trusted` is given; `legacy`
    // signs the file's bytes rather than their hash.
    bool sign(const QString& name, const QString& file, const QString& signature = QString(),
              const QString& trusted = QString(), bool legacy = false) const
    {
        QStringList arguments{QStringLiteral("-S"), QStringLiteral("-s"), secretKeyFile(name),
                              QStringLiteral("-m"), file};
        if (legacy)
            arguments << QStringLiteral("-l");
        if (!signature.isEmpty())
            arguments << QStringLiteral("-x") << signature;
        if (!trusted.isEmpty())
            arguments << QStringLiteral("-t") << trusted;
        return run(arguments);
    }

private:
    QString publicKeyFile(const QString& name) const
    {
        return QDir(folder).filePath(name + QLatin1String(".pub"));
    }
    QString secretKeyFile(const QString& name) const
    {
        return QDir(folder).filePath(name + QLatin1String(".key"));
    }

    static bool run(const QStringList& arguments)
    {
        QProcess process;
        process.start(tool(), arguments);
        process.closeWriteChannel();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        const bool signedOk = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!signedOk)
            qWarning("minisign %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     process.readAllStandardError().constData());
        return signedOk;
    }

    QString folder;
};
