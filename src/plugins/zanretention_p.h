// SPDX-License-Identifier: MIT
#pragma once

#include <QPair>
#include <QStringList>
#include <QVector>

class ZanEmitter;

// The address ranges one loaded file is mapped at (its loadable segments), found by an address
// inside it: a retired plug-in's code and data, so that what still refers to them can be told
// apart from everything else. A value; empty when no loaded file holds the address.
class ZanMappedFile
{
public:
    static ZanMappedFile containing(const void* address);

    bool contains(const void* address) const;
    bool isEmpty() const { return ranges.isEmpty(); }
    // The file's first address; null for an empty one.
    const void* start() const
    {
        return ranges.isEmpty() ? nullptr : reinterpret_cast<const void*>(ranges.first().first);
    }

private:
    QVector<QPair<quintptr, quintptr>> ranges;
};

// What the library still holds of the classes of `file`, one text per kind and class, e.g. "2
// bus subscribers of class X": the objects its delegates and owners hold (those bound through
// `emitter` included), the bus subscribers bound through the bus's delegate, the jobs queued
// or running on job pools, the threads of the thread pools bound through `emitter` and the
// scheduled activities and schedules they run; each by its class or by a shared pointer the
// file's code made. Empty when nothing is held, when the file may be unmapped: no object of its classes
// is left to be called or destroyed by the library. `emitter` may be null (then only the
// owners and the subscribers are looked at). Called without locks held: the last strong
// pointer it takes to an object may delete that object.
QStringList zanKeepersOf(const ZanMappedFile& file, ZanEmitter* emitter);
