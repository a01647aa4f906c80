// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What decides whether a plug-in file may be moved and loaded: who owns the files and folders
// on its way ("loader": {"strict-modes"}) and, optionally, whose signature it carries ("trust":
// {"keys", "require-signature"}). Plain values: copied to each library set.
struct ZanTrustPolicy
{
    bool strictModes = true;
    bool requireSignature = false;
    // Each public key as its 42 decoded bytes: "Ed", the 8-byte key id, the 32-byte key.
    QList<QByteArray> keys;
};

// The policy a configuration document gives (its "loader" and "trust" sections); `problems`
// (may be null) receives one line per value that could not be used and for the checks turned
// off, for the loader to report once at its start.
ZanTrustPolicy zanTrustPolicy(const QJsonObject& configuration, QStringList* problems);

// Why the file or folder at `path` may not be trusted, or nothing when it may: it, each folder
// above it up to the root and, for a symbolic link, its target and the folders above that,
// must be owned by this process's user or by root and not writable by group or others. A
// folder writable by others passes only with the sticky bit and owned by root (as /tmp); a
// file never does. Nothing outside Unix-like systems.
QString zanModeRefusal(const QString& path);

// What identifies a file's contents without reading them again: device, inode, size and the
// times of its last change of data and of its status, to the nanosecond.
struct ZanFileIdentity
{
    qint64 device = -1;
    qint64 inode = -1;
    qint64 size = -1;
    qint64 modified = -1;
    qint64 changed = -1;
    bool operator==(const ZanFileIdentity& other) const;
    bool operator!=(const ZanFileIdentity& other) const { return !(*this == other); }
};

// The identity of the file at `path` (following links); all -1 when it cannot be read.
ZanFileIdentity zanFileIdentity(const QString& path);

// The outcome of checking a plug-in file's detached signature ("FILE.minisig").
struct ZanSignature
{
    QString refusal;          // why it does not verify; empty when it does
    QString trustedComment;   // the signed comment, when it verifies
    QString keyId;            // the key that verified it, as 16 hexadecimal digits
    ZanFileIdentity identity; // the file as it was read
};

// The signature file of a plug-in file.
QString zanSignatureFile(const QString& file);

// Verifies `file` against its detached signature with one of `keys`: the file's signature
// (over its bytes, or over their BLAKE2b-512 hash for a prehashed one) and the global
// signature over the file's signature and the trusted comment.
ZanSignature zanVerifySignature(const QString& file, const QList<QByteArray>& keys);
