// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringView>
#include <QWeakPointer>
#include <QtAlgorithms>

#include <atomic>
#include <functional>
#include <vector>

class ZanDbusSubscriber;

// The bus's table: a persistent hash trie from bus addresses to entries. A change makes a new
// root by copying the nodes on the path to the entry it touches (at most seven, of up to 32
// children each) and shares every other node with the previous root, so binding costs the same
// with ten entries as with a hundred thousand. Nodes never change once made: a reader walks the
// root it read without a lock while one writer (under the bus's lock) makes the next root. The
// nodes a change replaced are handed to the caller as garbage, to be freed once no reader can
// still be walking an older root.
//
// Every address has one entry from its first bind until the bus goes: a request counts into the
// entry it found after the call, when it holds nothing of the table, and an address bound again
// after its subscriber went keeps its counts. What changes on a bind is the entry's binding, an
// immutable object replaced as a whole.

// How long an entry's subscribers took, of the requests that were timed (one in 16 on each
// thread, see ZanDefaultDbus.cpp), as counts per band of durations and their sum: made on the
// entry's first timed request, so that an address only bound costs nothing more, and freed
// with the entry. Relaxed atomic adds, like the entry's counts.
struct ZanDbusLatency
{
    // The upper bounds of the bands, in nanoseconds; one more band holds what took longer.
    static constexpr int Bands = 9;
    static constexpr quint64 bound(int band)
    {
        quint64 ns = 1000;
        for (int i = 0; i < band; ++i)
            ns *= 10;
        return ns;
    }
    void add(quint64 ns)
    {
        int band = 0;
        for (quint64 limit = 1000; band < Bands - 1 && ns > limit; limit *= 10)
            ++band;
        counts[band].fetch_add(1, std::memory_order_relaxed);
        sumNs.fetch_add(ns, std::memory_order_relaxed);
    }

    std::atomic<quint64> counts[Bands] = {};
    std::atomic<quint64> sumNs{0};
};

// What an entry is bound to; replaced as a whole, never changed.
struct ZanDbusBinding
{
    QWeakPointer<ZanDbusSubscriber> subscriber;
};

// Memory for entries, in whole cache lines handed out in order from blocks that grow from
// 1 KiB to 16 KiB, all freed together. (std::pmr::monotonic_buffer_resource does the same but
// grows its blocks by half without end, so up to a third of what it holds may lie unused.)
// Not thread-safe: the bus uses it under its lock.
class ZanDbusEntryMemory
{
public:
    static constexpr size_t LineSize = 64;

    ZanDbusEntryMemory() = default;
    ~ZanDbusEntryMemory();

    // `bytes` starting on a line of their own, rounded up to whole lines.
    void* allocate(size_t bytes);

private:
    Q_DISABLE_COPY(ZanDbusEntryMemory)
    std::vector<void*> blocks;
    char* spare = nullptr;
    size_t left = 0;
    size_t nextBlock = 1024;
};

// One address, in one allocation with its text, so that a lookup reads the entry, its text
// and (until the address is bound again) its binding on adjacent lines.
//
// Entries are made in whole cache lines of a ZanDbusEntryMemory that outlives them (the bus's
// lives until its last reader is gone), so no entry shares a line with another or with a node
// of the trie: a request writes its entry's counts, and with entries and nodes mixed on the
// heap those writes took the lines other threads read their nodes and entries from (15
// threads calling 1,000 addresses each paid three times as much per request as one thread
// did; about 1.5 times on lines of their own). Entries live until the bus goes, so memory
// freed all at once wastes nothing.
struct ZanDbusEntry
{
    static ZanDbusEntry* make(QStringView address, uint hash, ZanDbusEntryMemory& memory);
    // Runs the destructor; the memory stays its ZanDbusEntryMemory's.
    static void destroy(const ZanDbusEntry* entry);

    QStringView text() const { return QStringView(reinterpret_cast<const QChar*>(this + 1), length); }
    // A copy of the address, "//" + host + path.
    QString address() const { return text().toString(); }

    const uint hash;
    const int length;
    // Null while the address is not in the table (its subscriber went and the bus noticed).
    std::atomic<const ZanDbusBinding*> binding{nullptr};
    // The requests its subscribers served and failed: relaxed atomic adds, so that threads
    // calling different entries share no written memory.
    std::atomic<quint64> served{0};
    std::atomic<quint64> failed{0};
    // Null until the first timed request is counted.
    std::atomic<ZanDbusLatency*> latency{nullptr};
    // The binding of the entry's first bind; later binds allocate theirs.
    ZanDbusBinding first;

private:
    ZanDbusEntry(uint hash, int length)
        : hash(hash)
        , length(length)
    {}
    ~ZanDbusEntry() { delete latency.load(std::memory_order_relaxed); }
};

// What a change leaves behind: nodes, bindings and entries to be freed later, told apart by
// the low bits of their addresses.
class ZanDbusGarbage
{
public:
    ZanDbusGarbage() = default;
    ZanDbusGarbage(ZanDbusGarbage&&) = default;
    ZanDbusGarbage& operator=(ZanDbusGarbage&&) = default;
    ~ZanDbusGarbage() { free(); }

    void addNode(const void* node) { items.push_back(quintptr(node)); }
    // `binding`, once `entry`'s (null is ignored): freed, or emptied when it is the entry's first.
    void add(const ZanDbusEntry* entry, const ZanDbusBinding* binding)
    {
        if (binding)
            items.push_back(quintptr(binding) | (binding == &entry->first ? FirstBindingTag : BindingTag));
    }
    void add(const ZanDbusEntry* entry) { items.push_back(quintptr(entry) | EntryTag); }
    size_t size() const { return items.size(); }
    void append(ZanDbusGarbage&& other);
    // Frees everything held.
    void free();

private:
    Q_DISABLE_COPY(ZanDbusGarbage)
    enum : quintptr
    {
        BindingTag = 1,
        EntryTag = 2,
        FirstBindingTag = 3,
        Tags = 3
    };
    std::vector<quintptr> items;
};

class ZanDbusTrie
{
public:
    // A node: a branch of up to 32 children chosen by five bits of the hash, or, below the
    // last bits, a list of entries whose hashes are equal. The children follow the header; one
    // with the low bit set is an entry.
    struct Node
    {
        quint32 bitmap; // a branch's children by index; 0 in a list
        quint32 count;
    };

    // The entry with `hash` that `matches`, in the trie at `root`; null when there is none.
    template <class Matches> static ZanDbusEntry* find(const Node* root, uint hash, Matches&& matches)
    {
        const Node* node = root;
        for (uint shift = 0; node; shift += Bits) {
            const quintptr* children = childrenOf(node);
            if (shift >= HashBits) {
                for (quint32 i = 0; i < node->count; ++i) {
                    ZanDbusEntry* entry = entryOf(children[i]);
                    if (matches(*entry))
                        return entry;
                }
                return nullptr;
            }
            const quint32 bit = quint32(1) << ((hash >> shift) & Mask);
            if (!(node->bitmap & bit))
                return nullptr;
            const quintptr child = children[popcount(node->bitmap & (bit - 1))];
            if (child & EntryBit) {
                ZanDbusEntry* entry = entryOf(child);
                return entry->hash == hash && matches(*entry) ? entry : nullptr;
            }
            node = reinterpret_cast<const Node*>(child);
        }
        return nullptr;
    }

    // Calls `visit(entry)` for every entry, in the trie's order.
    template <class Visit> static void forEach(const Node* root, Visit&& visit)
    {
        if (!root)
            return;
        const quintptr* children = childrenOf(root);
        for (quint32 i = 0; i < root->count; ++i) {
            if (children[i] & EntryBit)
                visit(entryOf(children[i]));
            else
                forEach(reinterpret_cast<const Node*>(children[i]), visit);
        }
    }

    // The root with `entry` added; its address must not be in the trie yet. The nodes
    // replaced go to `garbage`.
    static const Node* insert(const Node* root, ZanDbusEntry* entry, ZanDbusGarbage& garbage);
    // The root without `entry` (unchanged when it is not there); replaced nodes go to `garbage`.
    static const Node* remove(const Node* root, const ZanDbusEntry* entry, ZanDbusGarbage& garbage);
    // The root without the entries `drop(entry)` answers true for, asked once for every entry
    // in the trie's order; each node is copied at most once, however many entries go.
    template <class Drop> static const Node* removeIf(const Node* root, Drop&& drop, ZanDbusGarbage& garbage)
    {
        if (!root)
            return root;
        const Predicate predicate = [&drop](ZanDbusEntry* entry) { return drop(entry); };
        return reinterpret_cast<const Node*>(removeIfAt(root, 0, predicate, garbage));
    }
    // Hands every node of the trie to `garbage` (not the entries).
    static void release(const Node* root, ZanDbusGarbage& garbage);

private:
    using Predicate = std::function<bool(ZanDbusEntry*)>;
    static quintptr removeIfAt(const Node* node, uint shift, const Predicate& drop, ZanDbusGarbage& garbage);

    enum : uint
    {
        Bits = 5,
        Mask = (1u << Bits) - 1,
        HashBits = 32
    };
    static constexpr quintptr EntryBit = 1;

    static const quintptr* childrenOf(const Node* node)
    {
        return reinterpret_cast<const quintptr*>(node + 1);
    }
    static ZanDbusEntry* entryOf(quintptr child)
    {
        return reinterpret_cast<ZanDbusEntry*>(child & ~EntryBit);
    }
    static int popcount(quint32 bits) { return int(qPopulationCount(bits)); }
    static Node* make(quint32 bitmap, quint32 count);
    static quintptr* childrenOf(Node* node) { return reinterpret_cast<quintptr*>(node + 1); }
    static const Node* insertAt(const Node* node, uint shift, ZanDbusEntry* entry, ZanDbusGarbage& garbage);
    static quintptr pair(quintptr first, ZanDbusEntry* second, uint shift);
    static quintptr removeAt(const Node* node, uint shift, const ZanDbusEntry* entry, ZanDbusGarbage& garbage,
                             bool* found);
};
