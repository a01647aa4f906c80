// SPDX-License-Identifier: MIT
#include "zandbustable_p.h"

#include <QHash>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

// The bus's persistent trie against a plain hash: after every change (one entry added or
// removed, or many removed at once) the new root holds
// exactly the entries the model holds, the root before the change still holds what it held
// (readers may still be walking it), and the garbage handed out never includes a node the new
// root uses (it is freed at once, so the sanitizer build sees any use after it).
class tst_ZanDbusTable : public QObject
{
    Q_OBJECT

private:
    enum Hashes
    {
        Spread,
        LowBitsShared,
        FewDistinct,
        One
    };
    static uint hashOf(int hashes, int key)
    {
        switch (hashes) {
        case Spread:
            return uint(key) * 2654435761u;
        case LowBitsShared:
            return uint(key) << 20;
        case FewDistinct:
            return uint(key % 5) * 0x11111111u;
        default:
            return 7u;
        }
    }
    using Model = QHash<int, ZanDbusEntry*>;

    struct Destroy
    {
        void operator()(const ZanDbusEntry* entry) const { ZanDbusEntry::destroy(entry); }
    };
    using Entries = std::vector<std::unique_ptr<ZanDbusEntry, Destroy>>;

    static void verify(const ZanDbusTrie::Node* root, const Model& model, int keys, const Entries& entries)
    {
        for (int key = 0; key < keys; ++key) {
            const ZanDbusEntry& wanted = *entries[size_t(key)];
            const ZanDbusEntry* found = ZanDbusTrie::find(
                root, wanted.hash, [&](const ZanDbusEntry& e) { return e.text() == wanted.text(); });
            QCOMPARE(found, model.value(key));
        }
        int listed = 0;
        ZanDbusTrie::forEach(root, [&](const ZanDbusEntry* entry) {
            ++listed;
            QVERIFY(model.value(entry->address().mid(1).toInt()) == entry);
        });
        QCOMPARE(listed, model.size());
    }

private Q_SLOTS:
    void againstModel_data()
    {
        QTest::addColumn<int>("hashes");
        QTest::addColumn<int>("keys");
        QTest::newRow("spread hashes") << int(Spread) << 600;
        // Hashes that agree in their low bits make pairs several levels deep.
        QTest::newRow("low bits shared") << int(LowBitsShared) << 300;
        // Equal hashes end in lists below the last bits.
        QTest::newRow("few distinct hashes") << int(FewDistinct) << 120;
        QTest::newRow("one hash") << int(One) << 40;
    }
    void againstModel()
    {
        QFETCH(int, hashes);
        QFETCH(int, keys);
        ZanDbusEntryMemory lines;
        Entries entries;
        for (int key = 0; key < keys; ++key)
            entries.emplace_back(
                ZanDbusEntry::make(QStringLiteral("k%1").arg(key), hashOf(hashes, key), lines));
        QRandomGenerator random(42);
        const ZanDbusTrie::Node* root = nullptr;
        Model model;
        for (int step = 0; step < 8 * keys; ++step) {
            const int key = int(random.bounded(keys));
            ZanDbusEntry* entry = entries[size_t(key)].get();
            // Grows first, then mostly shrinks, so that nodes both split and collapse.
            const bool add = !model.contains(key) && (step < 4 * keys || random.bounded(3) == 0);
            const ZanDbusTrie::Node* before = root;
            const Model modelBefore = model;
            ZanDbusGarbage garbage;
            if (step % 97 == 96) {
                // Takes out about a third at once; each entry is asked once.
                int asked = 0;
                root = ZanDbusTrie::removeIf(
                    root,
                    [&](ZanDbusEntry* e) {
                        ++asked;
                        const int k = e->address().mid(1).toInt();
                        if (k % 3 != step % 3)
                            return false;
                        model.remove(k);
                        return true;
                    },
                    garbage);
                QCOMPARE(asked, modelBefore.size());
            } else if (add) {
                root = ZanDbusTrie::insert(root, entry, garbage);
                model.insert(key, entry);
            } else {
                root = ZanDbusTrie::remove(root, entry, garbage);
                model.remove(key);
            }
            if (step % 7 == 0) {
                verify(before, modelBefore, keys, entries);
                if (QTest::currentTestFailed())
                    return;
            }
            garbage.free();
            verify(root, model, keys, entries);
            if (QTest::currentTestFailed())
                return;
        }
        // Removing an entry that is not there changes nothing and frees nothing.
        const std::unique_ptr<ZanDbusEntry, Destroy> stranger(
            ZanDbusEntry::make(QStringLiteral("stranger"), hashOf(hashes, 0), lines));
        ZanDbusGarbage none;
        QCOMPARE(ZanDbusTrie::remove(root, stranger.get(), none), root);
        QCOMPARE(int(none.size()), 0);
        ZanDbusGarbage all;
        ZanDbusTrie::release(root, all);
        QCOMPARE(all.size() > 0, !model.isEmpty());
    }

    // Entries are written by every request to them: each must start on a cache line and share
    // none with another, whatever its length, and keep its text while many more are made.
    void entriesOnLinesOfTheirOwn_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("short") << 1;
        QTest::newRow("ends at a line's end")
            << int((2 * ZanDbusEntryMemory::LineSize - sizeof(ZanDbusEntry)) / 2);
        QTest::newRow("one character more")
            << int((2 * ZanDbusEntryMemory::LineSize - sizeof(ZanDbusEntry)) / 2 + 1);
        QTest::newRow("longer than a block") << 20000;
    }
    void entriesOnLinesOfTheirOwn()
    {
        QFETCH(int, length);
        const quintptr line = ZanDbusEntryMemory::LineSize;
        ZanDbusEntryMemory lines;
        Entries entries;
        std::vector<QString> texts;
        // Mixed with short ones, so that blocks fill and the long ones meet a block's end.
        for (int i = 0; i < 300; ++i) {
            texts.push_back(QString(i % 2 ? length : 1, QChar(u'a' + i % 26)));
            entries.emplace_back(ZanDbusEntry::make(texts.back(), uint(i), lines));
        }
        std::vector<std::pair<quintptr, quintptr>> spans; // first line, one past the last
        for (size_t i = 0; i < entries.size(); ++i) {
            const ZanDbusEntry& entry = *entries[i];
            QCOMPARE(entry.text(), QStringView(texts[i]));
            const auto at = quintptr(&entry);
            QCOMPARE(at % line, quintptr(0));
            const quintptr end = at + sizeof(ZanDbusEntry) + size_t(entry.length) * sizeof(QChar);
            spans.emplace_back(at / line, (end + line - 1) / line);
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            QVERIFY(spans[i - 1].second <= spans[i].first);
    }
};

QTEST_GUILESS_MAIN(tst_ZanDbusTable)
#include "tst_zandbustable.moc"
