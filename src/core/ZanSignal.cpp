// SPDX-License-Identifier: MIT
#include <zanbase/ZanSignal.h>

#include <QSharedData>

#include <cstdlib>

struct ZanSignal::Record : public QSharedData
{
    Record(int sign, void* ip, char** bt, int btCount)
        : sign(sign)
        , ip(ip)
        , bt(bt)
        , btCount(btCount)
    {}
    // Only the array is freed: its strings lie in the same block (as backtrace_symbols() makes
    // them) or are owned elsewhere.
    ~Record() { std::free(bt); }
    Q_DISABLE_COPY(Record)

    const int sign;
    void* const ip;
    char** const bt;
    const int btCount;
};

ZanSignal::ZanSignal(int sign, void* ip, char** bt, int btCount)
    : d(new Record(sign, ip, bt, btCount))
{}

// QExplicitlySharedDataPointer never detaches: copies share the record, assignment raises the new
// record's count before lowering the old one's, and assigning the same record changes nothing.
ZanSignal::ZanSignal(const ZanSignal& other) = default;

ZanSignal& ZanSignal::operator=(const ZanSignal& other) = default;

ZanSignal::~ZanSignal() = default;

int ZanSignal::getsign() const
{
    return d->sign;
}

void* ZanSignal::getip() const
{
    return d->ip;
}

char** ZanSignal::getbt(int* count) const
{
    if (count)
        *count = d->btCount;
    return d->bt;
}
