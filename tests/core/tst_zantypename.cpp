// SPDX-License-Identifier: MIT
// Runs in a process that has only linked the library: every default service must be known to
// the meta-type system by its type name before any code has used the class.
#include "support/metatypes.h"

#include <QMetaType>
#include <QTest>

class tst_ZanTypeName : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void registeredAtLoad_data()
    {
        QTest::addColumn<QByteArray>("typeName");
        const char* names[] = {"ZanDefaultConfig*",    "ZanDefaultEmitter*",       "ZanDefaultLogger*",
                               "ZanDefaultDbus*",      "ZanDefaultTempFile*",      "ZanDefaultContext*",
                               "ZanDefaultScheduler*", "ZanDefaultThreadPoolSet*", "ZanDefaultJobPoolSet*",
                               "ZanDefaultLoader*"};
        for (const char* name : names)
            QTest::newRow(name) << QByteArray(name);
    }

    void registeredAtLoad()
    {
        QFETCH(QByteArray, typeName);
        const QMetaType type = metaTypeNamed(typeName.constData());
        QVERIFY(type.isValid());
        QVERIFY(type.flags() & QMetaType::PointerToQObject);
        const QMetaObject* meta = type.metaObject();
        QVERIFY(meta);
        QCOMPARE(QByteArray(meta->className()) + '*', typeName);
    }
};

QTEST_GUILESS_MAIN(tst_ZanTypeName)
#include "tst_zantypename.moc"
