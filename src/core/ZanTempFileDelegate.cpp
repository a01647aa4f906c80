// SPDX-License-Identifier: MIT
#include <zanbase/ZanTempFileDelegate.h>

// Relays temporary file requests to a target object, with this delegate stored as a ZanTempFile*
// and newFile0() going through forward().
ZanTempFileDelegate::ZanTempFileDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanTempFile*>(this);
}

ZanTempFileDelegate::~ZanTempFileDelegate() = default;

QSharedPointer<QTemporaryFile> ZanTempFileDelegate::newFile0()
{
    return forward<ZanTempFile>([&](ZanTempFile* s) { return ZanTempFile::newFile(s); });
}
