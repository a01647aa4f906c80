// SPDX-License-Identifier: MIT
#pragma once

#include <QMetaType>

// Registers a default service's pointer type under its TypeName ("ZanDefaultX*") and returns
// the name. Used as the initialiser of TypeName, so the type can be created by name as soon
// as the library is loaded, before any code has used it.
template <class T> const char* zanRegisterTypeName(const char* typeName)
{
    qRegisterMetaType<T*>(typeName);
    return typeName;
}
