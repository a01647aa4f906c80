// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QSharedPointer>

class ZanLibrary;

// Takes the library out of a plug-in root object (null for any other object), so that the
// owner deleting the object can release the library after the object is wholly destroyed.
QSharedPointer<ZanLibrary> zanTakeLibrary(QObject* object);
