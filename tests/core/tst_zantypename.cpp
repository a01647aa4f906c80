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
    // In the order of the table of default services.
    static QList<QByteArray> typeNames()
    {
        return {"ZanDefaultConfig*",        "ZanDefaultEmitter*",  "ZanDefaultLogger*",
                "ZanDefaultLoader*",        "ZanDefaultTempFile*", "ZanDefaultJobPoolSet*",
                "ZanDefaultThreadPoolSet*", "ZanDefaultContext*",  "ZanDefaultDbus*",
                "ZanDefaultScheduler*"};
    }

    void registeredAtLoad_data()
    {
        QTest::addColumn<QByteArray>("typeName");
        for (const QByteArray& name : typeNames())
            QTest::newRow(name.constData()) << name;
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

    // The interface pointer types too, from the library's own code: a plug-in that registered
    // one first would leave Qt calling into its file once it is unloaded.
    void interfacesRegisteredAtLoad_data()
    {
        QTest::addColumn<QByteArray>("typeName");
        for (const char* name :
             {"ZanConfig*", "ZanEmitter*", "ZanLogger*", "ZanLoader*", "ZanTempFile*", "ZanJobPoolSet*",
              "ZanThreadPoolSet*", "ZanContext*", "ZanDbus*", "ZanScheduler*"})
            QTest::newRow(name) << QByteArray(name);
    }
    void interfacesRegisteredAtLoad()
    {
        QFETCH(QByteArray, typeName);
        QVERIFY(metaTypeNamed(typeName.constData()).isValid());
    }

    // The meta-type ids follow the table, not the order in which the linker placed the
    // services' source files.
    void registeredInTableOrder()
    {
        int previous = 0;
        for (const QByteArray& name : typeNames()) {
            const int id = metaTypeNamed(name.constData()).id();
            QVERIFY2(id > previous, name.constData());
            previous = id;
        }
    }
};

QTEST_GUILESS_MAIN(tst_ZanTypeName)
#include "tst_zantypename.moc"
