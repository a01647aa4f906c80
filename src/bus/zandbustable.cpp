// SPDX-License-Identifier: MIT
#include "zandbustable_p.h"

#include <algorithm>
#include <iterator>
#include <new>

// Holds the table's storage and the changes to it. Entries are placed in cache-line blocks that
// die together, while trie nodes come singly from the heap. Insert and remove recurse down the
// hash five bits at a time, build replacement nodes on the way back up and return a new root. The
// old nodes go into a garbage list instead of being freed, since a reader may still be walking
// them. The caller frees that list once no reader can reach an older root.
ZanDbusEntryMemory::~ZanDbusEntryMemory()
{
    for (void* block : blocks)
        ::operator delete(block, std::align_val_t(LineSize));
}

void* ZanDbusEntryMemory::allocate(size_t bytes)
{
    // Works because LineSize is a power of two: 70 bytes become 128, 64 stay 64. Whole lines also
    // keep `spare` aligned for the next entry.
    bytes = (bytes + LineSize - 1) & ~(LineSize - 1);
    if (bytes > left) {
        // A request larger than the planned block gets a block of exactly its own size. What was
        // left in the previous block is not handed out again.
        const size_t size = std::max(bytes, nextBlock);
        nextBlock = std::min(2 * nextBlock, size_t(16384));
        // Listed first, so that neither allocation failing can lose a block.
        blocks.push_back(nullptr);
        spare = static_cast<char*>(::operator new(size, std::align_val_t(LineSize)));
        blocks.back() = spare;
        left = size;
    }
    void* lines = spare;
    spare += bytes;
    left -= bytes;
    return lines;
}

ZanDbusEntry* ZanDbusEntry::make(QStringView address, uint hash, ZanDbusEntryMemory& memory)
{
    void* lines = memory.allocate(sizeof(ZanDbusEntry) + size_t(address.size()) * sizeof(QChar));
    auto entry = new (lines) ZanDbusEntry(hash, int(address.size()));
    // The text goes directly behind the entry without a terminator; text() finds it from `this +
    // 1` and `length`.
    std::copy(address.begin(), address.end(), reinterpret_cast<QChar*>(entry + 1));
    return entry;
}

void ZanDbusEntry::destroy(const ZanDbusEntry* entry)
{
    // Frees the latency record and drops the first binding's weak reference, neither of which
    // releasing the raw block would do.
    entry->~ZanDbusEntry();
}

void ZanDbusGarbage::append(ZanDbusGarbage&& other)
{
    items.insert(items.end(), other.items.begin(), other.items.end());
    // Both lists would otherwise free the same pointers, as the destructor frees whatever is still
    // listed.
    other.items.clear();
}

void ZanDbusGarbage::free()
{
    for (const quintptr item : items) {
        void* const pointer = reinterpret_cast<void*>(item & ~quintptr(Tags));
        switch (item & Tags) {
        case BindingTag:
            delete static_cast<ZanDbusBinding*>(pointer);
            break;
        case EntryTag:
            ZanDbusEntry::destroy(static_cast<ZanDbusEntry*>(pointer));
            break;
        case FirstBindingTag:
            // The first binding is a member of its entry, so it cannot be deleted by itself. Items
            // are handled in list order, so it has to be listed before its entry.
            static_cast<ZanDbusBinding*>(pointer)->subscriber.clear();
            break;
        default:
            ::operator delete(pointer);
        }
    }
    items.clear();
}

ZanDbusTrie::Node* ZanDbusTrie::make(quint32 bitmap, quint32 count)
{
    // The children are left uninitialised: the caller must fill all `count` slots before the node
    // can be reached by readers.
    void* memory = ::operator new(sizeof(Node) + count * sizeof(quintptr));
    return new (memory) Node{bitmap, count};
}

// A node holding the entry `first` already had there and `second`, whose hashes agree below
// `shift`: as deep as their hashes agree, down to a list when they are equal.
quintptr ZanDbusTrie::pair(quintptr first, ZanDbusEntry* second, uint shift)
{
    const quintptr added = quintptr(second) | EntryBit;
    // Branches use shifts 0 to 30, so at 35 no hash bits are left and the hashes are equal.
    if (shift >= HashBits) {
        Node* list = make(0, 2);
        childrenOf(list)[0] = first;
        childrenOf(list)[1] = added;
        return quintptr(list);
    }
    const uint at = (entryOf(first)->hash >> shift) & Mask;
    const uint other = (second->hash >> shift) & Mask;
    // Hashes 0 and 1024 both have index 0 at shift 5, so a one-child branch is made there; at
    // shift 10 their indexes are 0 and 1 and they part.
    if (at == other) {
        Node* branch = make(quint32(1) << at, 1);
        childrenOf(branch)[0] = pair(first, second, shift + Bits);
        return quintptr(branch);
    }
    Node* branch = make((quint32(1) << at) | (quint32(1) << other), 2);
    // Children must lie in index order, because a lookup finds a child by counting the lower bits
    // set in the bitmap.
    childrenOf(branch)[at < other ? 0 : 1] = first;
    childrenOf(branch)[at < other ? 1 : 0] = added;
    return quintptr(branch);
}

const ZanDbusTrie::Node* ZanDbusTrie::insertAt(const Node* node, uint shift, ZanDbusEntry* entry,
                                               ZanDbusGarbage& garbage)
{
    const quintptr added = quintptr(entry) | EntryBit;
    if (!node) {
        Node* root = make(quint32(1) << (entry->hash & Mask), 1);
        childrenOf(root)[0] = added;
        return root;
    }
    const quintptr* old = childrenOf(node);
    const quint32 count = node->count;
    garbage.addNode(node);
    if (shift >= HashBits) {
        Node* list = make(0, count + 1);
        std::copy(old, old + count, childrenOf(list));
        childrenOf(list)[count] = added;
        return list;
    }
    const quint32 bit = quint32(1) << ((entry->hash >> shift) & Mask);
    // The child's position is the number of lower indexes in use: with indexes 1, 2 and 4 set,
    // index 4 is at position 2.
    const int at = popcount(node->bitmap & (bit - 1));
    if (!(node->bitmap & bit)) {
        Node* branch = make(node->bitmap | bit, count + 1);
        quintptr* children = childrenOf(branch);
        std::copy(old, old + at, children);
        children[at] = added;
        std::copy(old + at, old + count, children + at + 1);
        return branch;
    }
    const quintptr child = old[at];
    // A slot already holding an entry is split one level further down; a slot holding a node is
    // descended into, and only that path is copied.
    const quintptr replacement =
        (child & EntryBit)
            ? pair(child, entry, shift + Bits)
            : quintptr(insertAt(reinterpret_cast<const Node*>(child), shift + Bits, entry, garbage));
    Node* branch = make(node->bitmap, count);
    std::copy(old, old + count, childrenOf(branch));
    childrenOf(branch)[at] = replacement;
    return branch;
}

const ZanDbusTrie::Node* ZanDbusTrie::insert(const Node* root, ZanDbusEntry* entry, ZanDbusGarbage& garbage)
{
    return insertAt(root, 0, entry, garbage);
}

// What takes `node`'s place once `entry` is gone from below it: nothing (0), a lone entry (a
// node other than the root with one entry left gives way to it, so the trie gets no deeper than
// its entries need), or a new node. `found` tells whether the entry was there at all.
quintptr ZanDbusTrie::removeAt(const Node* node, uint shift, const ZanDbusEntry* entry,
                               ZanDbusGarbage& garbage, bool* found)
{
    // Entries are matched by pointer, not by text, so another entry with the same hash stays.
    const quintptr target = quintptr(entry) | EntryBit;
    const quintptr* old = childrenOf(node);
    const quint32 count = node->count;
    quint32 bitmap = node->bitmap;
    int at = 0;
    quintptr replacement = 0;
    if (shift >= HashBits) {
        const quintptr* match = std::find(old, old + count, target);
        if (match == old + count)
            return quintptr(node);
        at = int(match - old);
    } else {
        const quint32 bit = quint32(1) << ((entry->hash >> shift) & Mask);
        if (!(bitmap & bit))
            return quintptr(node);
        at = popcount(bitmap & (bit - 1));
        const quintptr child = old[at];
        if (child & EntryBit) {
            if (child != target)
                return quintptr(node);
        } else {
            replacement = removeAt(reinterpret_cast<const Node*>(child), shift + Bits, entry, garbage, found);
            // Nothing has been added to the garbage yet, so each level hands back its own node and
            // the root stays the same.
            if (!*found)
                return quintptr(node);
        }
        if (!replacement)
            bitmap &= ~bit;
    }
    *found = true;
    garbage.addNode(node);
    if (!replacement) {
        if (count == 1)
            return 0;
        // The surviving entry moves up in place of this node. The root is exempt because remove()
        // returns it as a node pointer, and a surviving child node has to stay at its depth, which
        // decides the hash bits it is read with.
        if (count == 2 && shift > 0 && (old[1 - at] & EntryBit))
            return old[1 - at];
        Node* smaller = make(bitmap, count - 1);
        quintptr* children = childrenOf(smaller);
        std::copy(old, old + at, children);
        std::copy(old + at + 1, old + count, children + at);
        return quintptr(smaller);
    }
    // Continues the collapse through one-child branches: after 1024 is removed beside 0, entry 0
    // rises from shift 10 past shift 5 into the root.
    if ((replacement & EntryBit) && count == 1 && shift > 0)
        return replacement;
    Node* same = make(bitmap, count);
    std::copy(old, old + count, childrenOf(same));
    childrenOf(same)[at] = replacement;
    return quintptr(same);
}

const ZanDbusTrie::Node* ZanDbusTrie::remove(const Node* root, const ZanDbusEntry* entry,
                                             ZanDbusGarbage& garbage)
{
    if (!root)
        return root;
    bool found = false;
    return reinterpret_cast<const Node*>(removeAt(root, 0, entry, garbage, &found));
}

// What takes `node`'s place once the entries `drop` answers true for are gone from below it, as
// in removeAt; `node` itself when nothing below it went.
quintptr ZanDbusTrie::removeIfAt(const Node* node, uint shift, const Predicate& drop, ZanDbusGarbage& garbage)
{
    const quintptr* old = childrenOf(node);
    const quint32 count = node->count;
    std::vector<quintptr> kept;
    kept.reserve(count);
    quint32 bitmap = 0;
    quint32 bits = node->bitmap; // the children's bits, lowest first
    bool changed = false;
    for (quint32 i = 0; i < count; ++i) {
        // Isolates the lowest set bit, which belongs to child `i`: a bitmap of 22 gives 2, 4, then
        // 16. In a list it is 0 throughout.
        const quint32 bit = bits & (~bits + 1);
        bits &= bits - 1;
        quintptr child = old[i];
        if (child & EntryBit) {
            if (drop(entryOf(child)))
                child = 0;
        } else {
            child = removeIfAt(reinterpret_cast<const Node*>(child), shift + Bits, drop, garbage);
        }
        // An untouched subtree comes back as the same pointer, so comparing pointers is enough to
        // keep sharing it.
        changed = changed || child != old[i];
        if (child) {
            kept.push_back(child);
            bitmap |= bit;
        }
    }
    if (!changed)
        return quintptr(node);
    garbage.addNode(node);
    if (kept.empty())
        return 0;
    if (kept.size() == 1 && shift > 0 && (kept[0] & EntryBit))
        return kept[0];
    Node* smaller = make(shift >= HashBits ? 0 : bitmap, quint32(kept.size()));
    std::copy(kept.begin(), kept.end(), childrenOf(smaller));
    return quintptr(smaller);
}

void ZanDbusTrie::release(const Node* root, ZanDbusGarbage& garbage)
{
    if (!root)
        return;
    const quintptr* children = childrenOf(root);
    for (quint32 i = 0; i < root->count; ++i) {
        // Entries are skipped, so the caller has to collect them separately, while the nodes can
        // still be walked.
        if (!(children[i] & EntryBit))
            release(reinterpret_cast<const Node*>(children[i]), garbage);
    }
    garbage.addNode(root);
}
