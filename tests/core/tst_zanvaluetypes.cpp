// SPDX-License-Identifier: MIT
#include "support/timeout.h"

#include <zanbase/ZanSignal.h>
#include <zanbase/ZanText.h>

#include <QMap>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <execinfo.h>

#include <memory>
#include <vector>

// Checks two value classes: the case-insensitive order of ZanText, and the signal record that
// copies of a ZanSignal share. The comparison test is driven by data rows, and a map test shows
// that equal keys merge. The signal tests build real backtraces with caughtSignal(), then copy,
// assign and drop handles, first on one thread and then on four, checking through the getters that
// the record behind them stays intact.
class tst_ZanValueTypes : public QObject
{
    Q_OBJECT

private:
    // A real backtrace: one malloc() block holding the array and its strings.
    static ZanSignal caughtSignal(int sign, int* frames = nullptr)
    {
        void* addresses[16];
        const int count = backtrace(addresses, 16);
        char** symbols = backtrace_symbols(addresses, count);
        if (frames)
            *frames = count;
        // Nothing in these tests frees the symbols block, so the returned handle takes it over.
        // The innermost address serves as the signal's ip, which is why getip() is later expected
        // to be non-null.
        return ZanSignal(sign, addresses[0], symbols, count);
    }

private Q_SLOTS:
    void textComparison_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("order"); // <0: left first, 0: equal, >0: right first

        QTest::newRow("same letters, other case")
            << QStringLiteral("Logger") << QStringLiteral("logger") << 0;
        // By plain character codes 'B' (66) would sort before 'a' (97), so this row and the next
        // fail unless case is folded before ordering.
        QTest::newRow("lower before upper of a later letter")
            << QStringLiteral("a") << QStringLiteral("B") << -1;
        QTest::newRow("upper after lower of an earlier letter")
            << QStringLiteral("B") << QStringLiteral("a") << 1;
        QTest::newRow("non-ASCII letters fold too")
            << QStringLiteral("\u00c4rger") << QStringLiteral("\u00e4RGER") << 0;
        QTest::newRow("prefix first") << QStringLiteral("LOG") << QStringLiteral("logger") << -1;
        // A null and an empty QString must count as the same text.
        QTest::newRow("empty texts") << QString() << QStringLiteral("") << 0;
    }

    void textComparison()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, order);
        const ZanText l(left);
        const ZanText r(right);
        // Equality and order are each checked from both sides, so exactly one of less, equal and
        // greater may hold. For "a" and "B" the order is -1: both equalities are false, l < r is
        // true and r < l is false.
        QCOMPARE(l == r, order == 0);
        QCOMPARE(r == l, order == 0);
        QCOMPARE(l < r, order < 0);
        QCOMPARE((r < l), (order > 0));
        QCOMPARE(l.toString(), left);
    }

    void textAsMapKeyKeepsFirstSpelling()
    {
        QMap<ZanText, int> map;
        map.insert(ZanText(QStringLiteral("Logger")), 1);
        // This key equals "Logger", so the insert replaces the value with 2 but keeps the key
        // object already in the map.
        map.insert(ZanText(QStringLiteral("LOGGER")), 2);
        map.insert(ZanText(QStringLiteral("alpha")), 3);
        QCOMPARE(map.size(), 2);
        QCOMPARE(map.value(ZanText(QStringLiteral("logger"))), 2);
        QCOMPARE(map.firstKey().toString(), QStringLiteral("alpha"));
        QCOMPARE(map.lastKey().toString(), QStringLiteral("Logger"));

        ZanText copy(map.lastKey());
        // Assigning to the copy must not write through to the key inside the map, which would
        // break the map's order.
        copy = ZanText(QStringLiteral("Other"));
        QCOMPARE(copy.toString(), QStringLiteral("Other"));
        QCOMPARE(map.lastKey().toString(), QStringLiteral("Logger"));
    }

    void signalWithoutBacktrace()
    {
        int marker = 0;
        const ZanSignal signal(11, &marker, nullptr, 0);
        // Starts at -1 so that the 0 below can only have been written by getbt().
        int count = -1;
        QCOMPARE(signal.getbt(&count), static_cast<char**>(nullptr));
        QCOMPARE(count, 0);
        QCOMPARE(signal.getsign(), 11);
        QCOMPARE(signal.getip(), static_cast<void*>(&marker));
    }

    // Under the sanitizers a second free() of the backtrace, a use after the first or a missing
    // one (a leak) fails the run.
    void signalHandlesShareOneRecord()
    {
        int frames = 0;
        auto first = std::make_unique<ZanSignal>(caughtSignal(6, &frames));
        QVERIFY(frames > 0);
        char** bt = first->getbt(nullptr);
        QVERIFY(bt);
        // A deep copy of the text, so the later comparison does not depend on the record still
        // being alive.
        const QByteArray frame0(bt[0]);

        ZanSignal second(*first);
        const ZanSignal& same = second;
        second = same;   // self-assignment changes nothing
        second = *first; // so does another handle of the same record
        QCOMPARE(second.getbt(nullptr), bt);

        first.reset();
        int count = -1;
        QCOMPARE(second.getbt(&count), bt);
        QCOMPARE(count, frames);
        QCOMPARE(QByteArray(second.getbt(nullptr)[0]), frame0);
        QCOMPARE(second.getsign(), 6);
        QVERIFY(second.getip());

        // Switching to another record releases the old one, now without handles.
        second = ZanSignal(8, nullptr, nullptr, 0);
        QCOMPARE(second.getsign(), 8);
        QCOMPARE(second.getbt(&count), static_cast<char**>(nullptr));
        QCOMPARE(count, 0);
    }

    void signalHandlesOnManyThreads()
    {
        const ZanSignal original = caughtSignal(11);
        const ZanSignal other = caughtSignal(4);
        constexpr int threadCount = 4;
        QSemaphore done;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back(QThread::create([&original, &other, &done] {
                for (int i = 0; i < 5000; ++i) {
                    ZanSignal copy(original);
                    ZanSignal another(other);
                    another = copy;
                    copy = other;
                    // After the two assignments the handles have swapped records: another holds 11
                    // and copy holds 4. On a mismatch the thread returns without releasing its
                    // permit, so the acquire below times out and the test fails.
                    if (another.getsign() != 11 || copy.getsign() != 4)
                        return;
                }
                done.release();
            }));
            threads.back()->start();
        }
        QVERIFY(done.tryAcquire(threadCount, 30000));
        for (auto& thread : threads)
            QVERIFY(thread->wait(TestTimeout));
        // The copies made by the threads are gone by now, so this shows that dropping them did not
        // release the record the original still uses.
        QCOMPARE(original.getsign(), 11);
        QVERIFY(original.getbt(nullptr)[0]);
    }
};

QTEST_GUILESS_MAIN(tst_ZanValueTypes)
#include "tst_zanvaluetypes.moc"
