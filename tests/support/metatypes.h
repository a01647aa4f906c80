// SPDX-License-Identifier: MIT
#pragma once

// The meta-type registered under a name, on Qt 5 and Qt 6 alike (Qt 6 dropped the int-based
// lookups); invalid when no type of that name is registered.
#include <QMetaType>

inline QMetaType metaTypeNamed(const char* name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name);
#else
    return QMetaType(QMetaType::type(name));
#endif
}
