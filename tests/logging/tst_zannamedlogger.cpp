// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"

#include <zanbase/ZanNamedLogger.h>

#include <QScopeGuard>
#include <QTest>

// A logger with a fixed table ("zanbase" mask 5 at index 0, "silent" mask 0 at index 1) that
// records what reaches it.
class RecordingLogger : public ZanLogger
{
public:
    QStringList names{QStringLiteral("zanbase"), QStringLiteral("silent")};
    QList<int> masks{5, 0};
    int nameLookups = 0;
    struct Line
    {
        int index;
        int level;
        QString text;
    };
    QList<Line> lines;

protected:
    bool info0() override { return true; }
    void info0(const QString&) override {}
    bool debug0() override { return true; }
    void debug0(const QString&) override {}
    bool warning0() override { return true; }
    void warning0(const QString&) override {}
    bool critical0() override { return true; }
    void critical0(const QString&) override {}
    void fatal0(const QString&) override {}
    int log0(const QString& name) override
    {
        ++nameLookups;
        return int(names.indexOf(name));
    }
    int log0(int index) override { return index >= 0 && index < masks.size() ? masks.at(index) : 0; }
    void log0(int index, int level, const QString& text) override { lines.append({index, level, text}); }
};

class tst_ZanNamedLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void levels_data()
    {
        QTest::addColumn<bool>("withLogger");
        QTest::addColumn<QString>("name"); // a null string: default-constructed value
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("loggable");
        QTest::addColumn<bool>("written");

        const QString none;
        const QString zanbase = QStringLiteral("zanbase");
        QTest::newRow("default constructed, level 1") << true << none << false << 1 << 0 << false;
        QTest::newRow("default constructed, level -1") << true << none << false << -1 << 0 << false;
        // The null-logger wrappers give index 0, but without a logger the value stays invalid.
        QTest::newRow("null logger") << false << zanbase << false << 5 << 0 << false;
        QTest::newRow("unlisted name") << true << QStringLiteral("other") << false << 5 << 0 << false;
        QTest::newRow("mask 0, level 1") << true << QStringLiteral("silent") << true << 1 << 0 << false;
        QTest::newRow("mask 0, level -1") << true << QStringLiteral("silent") << true << -1 << 0 << false;
        QTest::newRow("mask 5, level 4") << true << zanbase << true << 4 << 4 << true;
        QTest::newRow("mask 5, level 6") << true << zanbase << true << 6 << 4 << true;
        QTest::newRow("mask 5, level 2") << true << zanbase << true << 2 << 0 << false;
        QTest::newRow("mask 5, level 0") << true << zanbase << true << 0 << 0 << false;
        QTest::newRow("mask 5, level -1") << true << zanbase << true << -1 << 5 << true;
    }
    void levels()
    {
        QFETCH(bool, withLogger);
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(int, level);
        QFETCH(int, loggable);
        QFETCH(bool, written);

        RecordingLogger recorder;
        const ZanNamedLogger named =
            name.isNull() ? ZanNamedLogger() : ZanNamedLogger(withLogger ? &recorder : nullptr, name);
        QCOMPARE(named.isValid(), valid);
        QCOMPARE(named.loggable(level), loggable);

        named.log(level, QStringLiteral("text %1"));
        QCOMPARE(recorder.lines.size(), written ? 1 : 0);
        if (written) {
            // The level goes through with all its bits, not only those the mask admits.
            QCOMPARE(recorder.lines.at(0).level, level);
            QCOMPARE(recorder.lines.at(0).index, int(recorder.names.indexOf(name)));
            QCOMPARE(recorder.lines.at(0).text, QStringLiteral("text %1"));
        }
    }
    void copiesShareTheRecord()
    {
        RecordingLogger recorder;
        ZanNamedLogger copy;
        {
            const ZanNamedLogger original(&recorder, QStringLiteral("zanbase"));
            ZanNamedLogger constructed(original);
            copy = constructed;
            const ZanNamedLogger& self = copy; // through a reference: clang warns of a plain x = x
            copy = self;                       // self-assignment keeps the record
        }
        // The original is gone; its copies keep the shared record alive and never ask again.
        QCOMPARE(recorder.nameLookups, 1);
        QVERIFY(copy.isValid());
        QCOMPARE(copy.loggable(7), 5);
        copy.log(1, QStringLiteral("x"));
        QCOMPARE(recorder.lines.size(), 1);
        QCOMPARE(recorder.nameLookups, 1);
    }
    void keepsTheMaskItWasMadeWith()
    {
        RecordingLogger recorder;
        const ZanNamedLogger zanbase(&recorder, QStringLiteral("zanbase"));
        const ZanNamedLogger late(&recorder, QStringLiteral("late"));
        recorder.names.append(QStringLiteral("late"));
        recorder.masks.append(8);
        recorder.masks[0] = 0;

        // Made before its name was listed: stays invalid.
        QVERIFY(!late.isValid());
        late.log(8, QStringLiteral("lost"));
        QCOMPARE(recorder.lines.size(), 0);
        // The table has changed since, but the value keeps the mask it was made with.
        QCOMPARE(zanbase.loggable(5), 5);
        QCOMPARE(ZanNamedLogger(&recorder, QStringLiteral("late")).loggable(8), 8);
    }
    void nullLoggerWrappers()
    {
        const MessageCapture capture;

        QVERIFY(!ZanLogger::info(nullptr));
        QVERIFY(!ZanLogger::debug(nullptr));
        QVERIFY(!ZanLogger::warning(nullptr));
        QVERIFY(!ZanLogger::critical(nullptr));
        QCOMPARE(ZanLogger::log(nullptr, QStringLiteral("zanbase")), 0);
        QCOMPARE(ZanLogger::log(nullptr, 0), 0);
        // The writers return without effect; fatal does not end the process.
        ZanLogger::info(nullptr, QStringLiteral("x"));
        ZanLogger::debug(nullptr, QStringLiteral("x"));
        ZanLogger::warning(nullptr, QStringLiteral("x"));
        ZanLogger::critical(nullptr, QStringLiteral("x"));
        ZanLogger::fatal(nullptr, QStringLiteral("x"));
        ZanLogger::log(nullptr, 0, 1, QStringLiteral("x"));
        QCOMPARE(capture.texts(), QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_ZanNamedLogger)
#include "tst_zannamedlogger.moc"
