// SPDX-License-Identifier: MIT
// Trust in hot deploy: which dropped files may be moved into the deployed folder, moved with
// their signatures. The signature itself is verified when the file loads, from the deployed
// folder (ZanLibrarySet), so the bytes verified are the bytes loaded.
#include <zanbase/ZanDefaultLoader.h>

#include "zandefaultloader_p.h"

namespace {
// How long a dropped file waits for its signature when signatures are required (ms): one
// copied in just after the file is taken with it.
constexpr qint64 SignatureWait = 1000;
} // namespace

QString ZanDefaultLoader::untrusted(const QString& path)
{
    return zanModeRefusal(path);
}

// Whether the dropped file `name` (`file`) is refused, or waits for its signature: its owner
// and mode and those of the folders on its way and of the deployed folder's, then, when
// signatures are required, a signature beside it. A refusal is reported once: the same file
// refused for the same reason is passed over in silence until it, or its signature, changes.
bool ZanDefaultLoader::refusedDrop(const QString& name, const QFileInfo& file)
{
    const QString path = file.absoluteFilePath();
    const QString signature = zanSignatureFile(path);
    QString reason;
    if (d->policy.strictModes) {
        reason = zanModeRefusal(path);
        if (reason.isEmpty())
            reason = zanModeRefusal(deployedPath);
    }
    if (reason.isEmpty() && d->policy.requireSignature && !QFileInfo::exists(signature)) {
        QElapsedTimer& since = d->signatureWait[name];
        if (!since.isValid())
            since.start();
        if (since.elapsed() < SignatureWait) {
            // Looked at again with the files still being written.
            waiting[name];
            return true;
        }
        reason = QStringLiteral("no signature file %1 beside it").arg(signature);
    }
    if (reason.isEmpty()) {
        d->signatureWait.remove(name);
        d->refusedDrops.remove(name);
        QMutexLocker locker(&d->refusedMutex);
        d->refused.remove(path);
        return false;
    }
    const ZanDefaultLoaderPrivate::RefusedDrop now{path, zanFileIdentity(path), zanFileIdentity(signature),
                                                   reason};
    const auto before = d->refusedDrops.constFind(name);
    if (before != d->refusedDrops.constEnd() && before->identity == now.identity &&
        before->signature == now.signature && before->reason == reason)
        return true;
    d->refusedDrops.insert(name, now);
    {
        QMutexLocker locker(&d->refusedMutex);
        d->refused.insert(path, reason);
    }
    report(QStringLiteral("refused %1: %2").arg(path, reason));
    return true;
}

// Moves the dropped file `name` of `source` to `to` with its signature, when it has one, which
// goes first (a file never loads from the deployed folder without the signature that came
// with it) and back when the file's move fails. A signature left at `to` by an earlier file of
// that name never passes for this one.
bool ZanDefaultLoader::moveWithSignature(QDir& source, const QString& name, const QString& to)
{
    const QString signature = zanSignatureFile(source.filePath(name));
    const QString movedSignature = zanSignatureFile(to);
    if (!QFileInfo::exists(to))
        QFile::remove(movedSignature);
    const bool signedDrop = QFileInfo::exists(signature);
    if (signedDrop && !QFile::rename(signature, movedSignature))
        return false;
    if (source.rename(name, to))
        return true;
    if (signedDrop)
        QFile::rename(movedSignature, signature);
    return false;
}

// Forgets the refusals and signature waits of dropped files no longer in the folder.
void ZanDefaultLoader::forgetDrops(const QStringList& present)
{
    for (auto it = d->refusedDrops.begin(); it != d->refusedDrops.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        {
            QMutexLocker locker(&d->refusedMutex);
            d->refused.remove(it->path);
        }
        it = d->refusedDrops.erase(it);
    }
    for (auto it = d->signatureWait.begin(); it != d->signatureWait.end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = d->signatureWait.erase(it);
    }
}
