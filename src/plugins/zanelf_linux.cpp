// SPDX-License-Identifier: MIT
#include "zanelf_p.h"

#include <QFile>
#include <QtEndian>

namespace {
template <class T> T field(const uchar* data, bool bigEndian)
{
    return bigEndian ? qFromBigEndian<T>(data) : qFromLittleEndian<T>(data);
}
} // namespace

qint64 zanElfCompleteSize(const QString& path)
{
    QFile file(path);
    // Unbuffered: only the header is read, not a buffer's worth of the file.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    // The 64-bit header is the longer one: 64 bytes.
    const QByteArray header = file.read(64);
    if (header.size() < 6 || !header.startsWith("\x7f"
                                                "ELF"))
        return -1;
    const auto* data = reinterpret_cast<const uchar*>(header.constData());
    const bool wide = data[4] == 2;
    const bool bigEndian = data[5] == 2;
    // e_shoff, e_shentsize and e_shnum, at their places for 32- and 64-bit files.
    const int headerSize = wide ? 64 : 52;
    if (header.size() < headerSize)
        return headerSize;
    const quint64 offset =
        wide ? field<quint64>(data + 0x28, bigEndian) : field<quint32>(data + 0x20, bigEndian);
    const quint16 entrySize = field<quint16>(data + (wide ? 0x3a : 0x2e), bigEndian);
    quint16 entries = field<quint16>(data + (wide ? 0x3c : 0x30), bigEndian);
    // More sections than the field holds: the count is in the first entry, which must be there.
    if (entries == 0 && offset != 0)
        entries = 1;
    const quint64 end = offset + quint64(entrySize) * entries;
    return end < quint64(headerSize) ? headerSize : qint64(qMin<quint64>(end, quint64(INT64_MAX)));
}
