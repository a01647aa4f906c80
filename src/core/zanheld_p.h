// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanJob.h>

#include <QList>
#include <QSharedPointer>
#include <QWeakPointer>

// Objects the library was handed and holds elsewhere (in the bus's table, in a job pool's
// queue or running), noted weakly here so that a retired plug-in file is not unmapped while
// one of them of its classes lives: the tables they sit in belong to their services and are
// not read from outside. An object is listed as long as it lives, also after it left that
// table: it may still be called by a request that reached it before, and its destructor is
// still to run. Thread-safe; the lists' lock is a leaf, never held while an object is touched.

// Note a subscriber bound through the bus's delegate, a job started on a job pool: only while
// an unloadable plug-in file is mapped or loading (see zanUnloadableMapped()); otherwise a
// bind or a start costs one relaxed load.
void zanNoteSubscriber(const QWeakPointer<ZanDbusSubscriber>& subscriber);
void zanNoteJob(const QSharedPointer<ZanJob>& job);

// The noted objects that are alive, held strongly: the caller drops them outside any lock
// (the last pointer may delete its object).
QList<QSharedPointer<ZanDbusSubscriber>> zanLiveSubscribers();
QList<QSharedPointer<ZanJob>> zanLiveJobs();

// Counts the unloadable plug-in files mapped: +1 before one is loaded, -1 when its load fails
// or it is unmapped.
void zanUnloadableMapped(int change);
