// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbusSubscriber.h>

#include <QList>
#include <QSharedPointer>
#include <QWeakPointer>

// The subscribers bound on the bus through its delegate, held weakly as the bus holds them, so
// that a retired plug-in file is not unmapped while one of its classes' subscribers lives
// (the bus's own table belongs to the bus and is not read from outside it). A subscriber is
// listed as long as it lives, also after its address was bound to another: it may still be
// called by a request that reached it before, and its destructor is still to run.
// Thread-safe; the list's lock is a leaf, never held while a subscriber is touched.
void zanNoteSubscriber(const QWeakPointer<ZanDbusSubscriber>& subscriber);

// The noted subscribers that are alive, held strongly: the caller drops them outside any lock
// (the last one may delete its subscriber).
QList<QSharedPointer<ZanDbusSubscriber>> zanLiveSubscribers();
