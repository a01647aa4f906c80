// SPDX-License-Identifier: MIT
// Which plug-in files may run: the owners and modes of the files and folders on their way, and
// their detached signatures. Every cryptographic primitive is libsodium's.
#include "zantrust_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sodium.h>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#endif

namespace {
constexpr int KeyBytes = 2 + 8 + int(crypto_sign_PUBLICKEYBYTES);
constexpr int SignatureBytes = 2 + 8 + int(crypto_sign_BYTES);

QByteArray decodedKey(const QJsonValue& value)
{
    const QByteArray key = QByteArray::fromBase64(value.toString().trimmed().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    return key.size() == KeyBytes && key.startsWith("Ed") ? key : QByteArray();
}

// The key id as the signing tool prints it: the 8 bytes as a little-endian number, in hex.
QString keyIdOf(const QByteArray& idBytes)
{
    quint64 id = 0;
    for (int i = 7; i >= 0; --i)
        id = (id << 8) | quint64(quint8(idBytes.at(i)));
    return QStringLiteral("%1").arg(id, 16, 16, QLatin1Char('0')).toUpper();
}
// Reads the "trust" section into `policy`. What cannot be read fails closed: a value of the
// wrong type for "require-signature" (or for the section) requires signatures.
void readTrust(const QJsonValue& section, ZanTrustPolicy& policy, QStringList& found)
{
    if (section.isUndefined())
        return;
    const QJsonObject trust = section.toObject();
    const QJsonValue keys = trust.value(QLatin1String("keys"));
    const QJsonValue require = trust.value(QLatin1String("require-signature"));
    if (!section.isObject() || (!require.isUndefined() && !require.isBool())) {
        found.append(QStringLiteral("Can't parse trust require-signature (true or false required, in a json "
                                    "object): signatures are required"));
        policy.requireSignature = true;
    } else {
        policy.requireSignature = require.toBool(false);
    }
    if (!keys.isUndefined() && !keys.isArray())
        found.append(QStringLiteral("Can't parse trust keys (json array required): no key is trusted"));
    const QJsonArray listed = keys.toArray();
    for (const QJsonValue& value : listed) {
        const QByteArray key = decodedKey(value);
        if (key.isEmpty())
            found.append(
                QStringLiteral("Can't parse trust key %1 (a public key line required): it is left out")
                    .arg(value.toString()));
        else
            policy.keys.append(key);
    }
}
} // namespace

ZanTrustPolicy zanTrustPolicy(const QJsonObject& configuration, QStringList* problems)
{
    QStringList found;
    ZanTrustPolicy policy;
    const QJsonValue strict =
        configuration.value(QLatin1String("loader")).toObject().value(QLatin1String("strict-modes"));
    policy.strictModes = !strict.isBool() || strict.toBool();
    if (!strict.isUndefined() && !strict.isBool())
        found.append(
            QStringLiteral("Can't parse loader strict-modes (true or false required): the checks stay on"));
    if (!policy.strictModes)
        found.append(
            QStringLiteral("loader strict-modes is off: plug-in files and folders are loaded whoever "
                           "owns them and whoever may write to them"));
    readTrust(configuration.value(QLatin1String("trust")), policy, found);
    if (policy.requireSignature && policy.keys.isEmpty())
        found.append(
            QStringLiteral("trust require-signature is on without a usable key: no plug-in will load"));
    if (problems)
        *problems = found;
    return policy;
}

#ifdef Q_OS_UNIX
namespace {
QString describe(const QString& path, const struct stat& status, bool folder)
{
    const QString kind = folder ? QStringLiteral("the folder") : QStringLiteral("the file");
    QString required = QStringLiteral("owned by uid %1 or root, writable by nobody else (by no group but the "
                                      "owner's private group)")
                           .arg(geteuid());
    if (folder)
        required += QStringLiteral(", or writable by all with the sticky bit and owned by root");
    return QStringLiteral("%1 %2 is owned by uid %3 and gid %4 with mode %5; required: %6")
        .arg(kind, path)
        .arg(status.st_uid)
        .arg(status.st_gid)
        .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'))
        .arg(required);
}

// Whether `gid` is the private group of the user `uid`: the user's primary group, of the user's
// name, with no other member. Its write bit lets nobody else in, so a file made under the umask
// 002 that goes with such groups (Debian gives each user one) is as safe as one made under 022.
bool privateGroupOf(uid_t uid, gid_t gid)
{
    std::vector<char> userBuffer(16384);
    struct passwd user;
    struct passwd* foundUser = nullptr;
    if (getpwuid_r(uid, &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 || !foundUser ||
        user.pw_gid != gid)
        return false;
    const QByteArray name(user.pw_name);
    // A group too large for the buffer has other members anyway.
    std::vector<char> groupBuffer(65536);
    struct group group;
    struct group* foundGroup = nullptr;
    if (getgrgid_r(gid, &group, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 || !foundGroup ||
        name != group.gr_name)
        return false;
    for (char** member = group.gr_mem; *member; ++member) {
        if (name != *member)
            return false;
    }
    return true;
}

QString statusRefusal(const QString& path, const struct stat& status)
{
    const bool folder = S_ISDIR(status.st_mode);
    const bool owned = status.st_uid == geteuid() || status.st_uid == 0;
    const bool sharedSticky = folder && (status.st_mode & S_ISVTX) && status.st_uid == 0;
    const bool groupWrites = (status.st_mode & S_IWGRP) && !privateGroupOf(status.st_uid, status.st_gid);
    const bool othersWrite = status.st_mode & S_IWOTH;
    if (owned && (sharedSticky || (!groupWrites && !othersWrite)))
        return QString();
    return describe(path, status, folder);
}

// `path` (followed when it is a link) and each folder above it, up to the root. A path that
// does not exist (yet) is nobody's to trust: what matters is who may make it, its folder.
QString chainRefusal(const QString& path)
{
    QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        struct stat status;
        const bool found = ::stat(QFile::encodeName(at).constData(), &status) == 0;
        if (!found && errno != ENOENT && errno != ENOTDIR)
            return QStringLiteral("%1 cannot be examined: %2")
                .arg(at, QString::fromLocal8Bit(strerror(errno)));
        const QString refusal = found ? statusRefusal(at, status) : QString();
        if (!refusal.isEmpty())
            return refusal;
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            return QString();
        at = parent;
    }
}
} // namespace

QString zanModeRefusal(const QString& path)
{
    const QString refusal = chainRefusal(path);
    if (!refusal.isEmpty())
        return refusal;
    // The folders a link's target lies in are on its way too, links among them resolved.
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? QString() : chainRefusal(target);
}

namespace {
ZanFileIdentity identityOf(const struct stat& status)
{
    ZanFileIdentity identity;
    identity.device = qint64(status.st_dev);
    identity.inode = qint64(status.st_ino);
    identity.size = qint64(status.st_size);
    identity.modified = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

// The identity of the open file itself: the path may name another file by now.
ZanFileIdentity identityOfOpen(QFile& file, const QString&)
{
    struct stat status;
    return ::fstat(file.handle(), &status) == 0 ? identityOf(status) : ZanFileIdentity();
}
} // namespace

ZanFileIdentity zanFileIdentity(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return ZanFileIdentity();
    return identityOf(status);
}
#else
#include <QDateTime>

QString zanModeRefusal(const QString&)
{
    return QString();
}

ZanFileIdentity zanFileIdentity(const QString& path)
{
    ZanFileIdentity identity;
    const QFileInfo file(path);
    if (file.exists()) {
        identity.size = file.size();
        identity.modified = file.lastModified().toMSecsSinceEpoch();
        identity.changed = file.metadataChangeTime().toMSecsSinceEpoch();
    }
    return identity;
}

namespace {
ZanFileIdentity identityOfOpen(QFile&, const QString& path)
{
    return zanFileIdentity(path);
}
} // namespace
#endif

bool ZanFileIdentity::operator==(const ZanFileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
}

QString zanSignatureFile(const QString& file)
{
    return file + QLatin1String(".minisig");
}

namespace {
// The parts of a signature file: two comment lines, each followed by a base64 line.
struct SignatureFile
{
    QByteArray signature; // algorithm, key id, signature
    QByteArray trustedComment;
    QByteArray globalSignature;
};

QString parseSignature(const QString& path, SignatureFile& parsed)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("no signature file %1 (%2)").arg(path, file.errorString());
    // Far more than a signature file holds: a huge file is refused without reading it all.
    const QList<QByteArray> lines = file.read(8192).split('\n');
    const QByteArray trustedPrefix("trusted comment: ");
    if (lines.isEmpty() || !lines.at(0).startsWith("untrusted comment: "))
        return QStringLiteral("the signature file %1 is not in the signature format").arg(path);
    const auto decoded = [](const QByteArray& line) {
        return QByteArray::fromBase64(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    };
    if (lines.size() >= 4 && lines.at(2).startsWith(trustedPrefix)) {
        parsed.signature = decoded(lines.at(1));
        parsed.trustedComment = lines.at(2).mid(trustedPrefix.size());
        if (parsed.trustedComment.endsWith('\r'))
            parsed.trustedComment.chop(1);
        parsed.globalSignature = decoded(lines.at(3));
    }
    if (parsed.signature.size() != SignatureBytes || parsed.globalSignature.size() != int(crypto_sign_BYTES))
        return QStringLiteral("the signature file %1 is truncated or damaged").arg(path);
    const QByteArray algorithm = parsed.signature.left(2);
    if (algorithm != "ED" && algorithm != "Ed")
        return QStringLiteral("the signature file %1 uses an unknown algorithm").arg(path);
    return QString();
}

// What the file's signature covers: its bytes, or their BLAKE2b-512 hash ("ED"). Read from the
// one open file whose identity is taken, so what is verified is what was examined.
QString signedMessage(const QString& path, bool prehashed, QByteArray& message, ZanFileIdentity& identity)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    identity = identityOfOpen(file, path);
    if (!prehashed) {
        message = file.readAll();
        return QString();
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray chunk;
    while (!(chunk = file.read(1 << 16)).isEmpty())
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.constData()),
                                  quint64(chunk.size()));
    message.resize(int(crypto_generichash_BYTES_MAX));
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(message.data()),
                             size_t(message.size()));
    return file.error() == QFileDevice::NoError
               ? QString()
               : QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
}

bool verifies(const QByteArray& signature, const QByteArray& message, const QByteArray& publicKey)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       quint64(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}
} // namespace

ZanSignature zanVerifySignature(const QString& file, const QList<QByteArray>& keys)
{
    ZanSignature result;
    SignatureFile parsed;
    result.refusal = parseSignature(zanSignatureFile(file), parsed);
    if (!result.refusal.isEmpty())
        return result;
    const QByteArray keyId = parsed.signature.mid(2, 8);
    QByteArray publicKey;
    for (const QByteArray& key : keys) {
        if (key.mid(2, 8) == keyId)
            publicKey = key.mid(10);
    }
    result.keyId = keyIdOf(keyId);
    if (publicKey.isEmpty()) {
        result.refusal =
            QStringLiteral("signed with the key %1, which is not a trusted key").arg(result.keyId);
        return result;
    }
    if (sodium_init() < 0) {
        result.refusal = QStringLiteral("the cryptography library could not be started");
        return result;
    }
    QByteArray message;
    result.refusal = signedMessage(file, parsed.signature.startsWith("ED"), message, result.identity);
    if (!result.refusal.isEmpty())
        return result;
    if (!verifies(parsed.signature.mid(10), message, publicKey)) {
        result.refusal =
            QStringLiteral("the signature does not match the file (changed, or signed another file)");
        return result;
    }
    if (!verifies(parsed.globalSignature, parsed.signature.mid(10) + parsed.trustedComment, publicKey)) {
        result.refusal = QStringLiteral("the trusted comment of the signature was changed");
        return result;
    }
    result.trustedComment = QString::fromUtf8(parsed.trustedComment);
    return result;
}
