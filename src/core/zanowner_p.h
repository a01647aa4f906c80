// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QVector>

// The one owning pointer of an object taken over from a plain pointer (by an interface
// delegate, or by a plug-in library handing out its root object): the live owner made
// earlier through this function when there is one, otherwise a new owner that deletes the
// object when its last pointer goes. So taking over the same object twice shares one count
// instead of making two owners that would each delete it. Null gives null, and so does an
// object whose last owner has gone and that is being deleted. Thread-safe.
QSharedPointer<QObject> zanOwnerOf(QObject* object);

// Keeps `object` from being deleted by its owner while `holder` lives: true with the owner in
// `holder` when it has one; true with an empty `holder` when it never had one (it then lives
// as long as whatever else owns it); false when its last owner has gone and it is being
// deleted, when it must not be touched. Thread-safe.
bool zanHoldIfAlive(QObject* object, QSharedPointer<QObject>& holder);

// Every object taken over through zanOwnerOf() and not yet wholly deleted (alive, or on its way
// out), with its class as it was when taken over. The objects must not be touched: only their
// addresses and classes are for the caller. Thread-safe.
QVector<QPair<const QObject*, const QMetaObject*>> zanOwnedObjects();
