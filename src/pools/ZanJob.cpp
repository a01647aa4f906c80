// SPDX-License-Identifier: MIT
#include <zanbase/ZanJob.h>

// Holds two shared atomic integers, which copies of a job share rather than duplicate, so a change
// through one copy shows in the others.
ZanJob::ZanJob(QSharedPointer<QAtomicInteger<int>> first, QSharedPointer<QAtomicInteger<int>> second)
    : first(std::move(first))
    , second(std::move(second))
{}

ZanJob::ZanJob(const ZanJob& other)
    : QRunnable()
    , first(other.first)
    , second(other.second)
{
    // The base is default-constructed, so the auto-delete flag has to be carried over by hand.
    setAutoDelete(other.autoDelete());
}

ZanJob& ZanJob::operator=(const ZanJob& other)
{
    first = other.first;
    second = other.second;
    setAutoDelete(other.autoDelete());
    return *this;
}

ZanJob::~ZanJob() = default;
