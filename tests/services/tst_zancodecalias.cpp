// SPDX-License-Identifier: MIT
#include <zanbase/ZanCodecAlias.h>

#include <QtTest>

// Every alias stays registered with Qt until the application ends, so each test uses names of
// its own.
class tst_ZanCodecAlias : public QObject
{
    Q_OBJECT

private:
    QTextCodec* utf8 = nullptr;
    ZanCodecAlias* alias = nullptr;

    static QByteArrayList namesOf(const QTextCodec* codec)
    {
        return QByteArrayList{codec->name()} + codec->aliases();
    }

private Q_SLOTS:
    void initTestCase()
    {
        utf8 = QTextCodec::codecForName("UTF-8");
        QVERIFY(utf8);
        alias = new ZanCodecAlias("UTF-8", "ZanTestText", {"ZanTestTextSecond", "ZanTestTextThird"});
    }

    void foundByNameAndAliases_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("name") << QByteArray("ZanTestText");
        QTest::newRow("first alias") << QByteArray("ZanTestTextSecond");
        QTest::newRow("second alias") << QByteArray("ZanTestTextThird");
        QTest::newRow("other letter case") << QByteArray("zantesttextsecond");
    }

    void foundByNameAndAliases()
    {
        QFETCH(QByteArray, name);
        QCOMPARE(QTextCodec::codecForName(name), static_cast<QTextCodec*>(alias));
        QCOMPARE(namesOf(alias), (QByteArrayList{"ZanTestText", "ZanTestTextSecond", "ZanTestTextThird"}));
        QCOMPARE(alias->mibEnum(), utf8->mibEnum());
    }

    void convertsLikeTarget()
    {
        const QByteArray bytes("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad \xff end");
        QCOMPARE(alias->toUnicode(bytes), utf8->toUnicode(bytes));
        const QString text = QString::fromUtf8(bytes);
        QCOMPARE(alias->fromUnicode(text), utf8->fromUnicode(text));
        QVERIFY(!alias->fromUnicode(text).isEmpty());
    }

    // The state carries the unfinished sequence from one call to the next, as it does for the
    // target itself.
    void sequenceSplitAcrossCalls_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("cut");
        const QByteArray euro("a\xe2\x82\xac"
                              "b");
        const QByteArray smile("a\xf0\x9f\x98\x80"
                               "b");
        QTest::newRow("three bytes, cut after one") << euro << 2;
        QTest::newRow("three bytes, cut after two") << euro << 3;
        QTest::newRow("four bytes, cut after one") << smile << 2;
        QTest::newRow("four bytes, cut after three") << smile << 4;
    }

    void sequenceSplitAcrossCalls()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, cut);
        QTextCodec::ConverterState viaAlias;
        QTextCodec::ConverterState viaTarget;
        const QString aliasFirst = alias->toUnicode(bytes.constData(), cut, &viaAlias);
        const QString targetFirst = utf8->toUnicode(bytes.constData(), cut, &viaTarget);
        QCOMPARE(aliasFirst, targetFirst);
        QCOMPARE(viaAlias.remainingChars, viaTarget.remainingChars);
        QVERIFY(viaAlias.remainingChars > 0);
        const QString aliasRest = alias->toUnicode(bytes.constData() + cut, bytes.size() - cut, &viaAlias);
        const QString targetRest = utf8->toUnicode(bytes.constData() + cut, bytes.size() - cut, &viaTarget);
        QCOMPARE(aliasRest, targetRest);
        QCOMPARE(aliasFirst + aliasRest, QString::fromUtf8(bytes));
        QCOMPARE(viaAlias.invalidChars, 0);
    }

    void surrogatePairSplitAcrossCalls()
    {
        const QString text = QStringLiteral("a\U0001F600b");
        QCOMPARE(text.size(), 4);
        // The flags reach the target too: without IgnoreHeader both would start with a byte order mark.
        QTextCodec::ConverterState viaAlias(QTextCodec::IgnoreHeader);
        QTextCodec::ConverterState viaTarget(QTextCodec::IgnoreHeader);
        QByteArray aliasBytes = alias->fromUnicode(text.constData(), 2, &viaAlias);
        QByteArray targetBytes = utf8->fromUnicode(text.constData(), 2, &viaTarget);
        QCOMPARE(aliasBytes, targetBytes);
        aliasBytes += alias->fromUnicode(text.constData() + 2, 2, &viaAlias);
        targetBytes += utf8->fromUnicode(text.constData() + 2, 2, &viaTarget);
        QCOMPARE(aliasBytes, targetBytes);
        QCOMPARE(aliasBytes, text.toUtf8());
    }

    void withoutTarget_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArrayList>("aliases");
        QTest::newRow("unknown codec")
            << QByteArray("ZanNoSuchCodec") << QByteArray("ZanTestUnknown") << QByteArrayList{};
        QTest::newRow("no name") << QByteArray() << QByteArray("ZanTestNoName") << QByteArrayList{};
        // Regression: the alias is registered before it looks its target up, so it would find
        // itself and forward every conversion to itself without end.
        QTest::newRow("its own name")
            << QByteArray("ZanTestSelf") << QByteArray("ZanTestSelf") << QByteArrayList{};
        QTest::newRow("one of its aliases")
            << QByteArray("ZanTestSelfAlias") << QByteArray("ZanTestSelfOwner")
            << QByteArrayList{"ZanTestSelfOther", "ZanTestSelfAlias"};
    }

    void withoutTarget()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, name);
        QFETCH(QByteArrayList, aliases);
        auto* codec = new ZanCodecAlias(target.isNull() ? nullptr : target.constData(), name, aliases);
        QCOMPARE(QTextCodec::codecForName(name), static_cast<QTextCodec*>(codec));
        QCOMPARE(codec->mibEnum(), -1);
        QCOMPARE(codec->toUnicode("text \xc3\xa9"), QString());
        QCOMPARE(codec->fromUnicode(QStringLiteral("text")), QByteArray());
        QTextCodec::ConverterState state;
        QCOMPARE(codec->toUnicode("abc", 3, &state), QString());
    }
};

QTEST_GUILESS_MAIN(tst_ZanCodecAlias)
#include "tst_zancodecalias.moc"
