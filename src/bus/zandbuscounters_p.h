#pragma once

#include <QHash>
#include <QString>

class ZanDefaultDbus;

// Per bus and bus address, the directed and broadcast requests a subscriber served (returned
// true) or failed (returned false) since the bus was made.
//
// Counting costs the bus's request path no lock: each thread counts into cells of its own
// with relaxed atomic increments and remembers its last cell, so a thread that keeps calling
// one address finds its cell without a lookup. Only a thread's first request to an address
// (or one after another address) takes the registry's mutex. Reading sums every thread's
// cells under that mutex. Cells live as long as their bus: dropCounts() frees them and makes
// every thread look its cell up again, so a new bus at a dead one's memory starts at zero.
struct ZanDbusCounts
{
    quint64 served = 0;
    quint64 failed = 0;
};

void zanCountRequest(const ZanDefaultDbus* bus, const QString& address, bool served);
QHash<QString, ZanDbusCounts> zanRequestCounts(const ZanDefaultDbus* bus);
void zanDropCounts(const ZanDefaultDbus* bus);
