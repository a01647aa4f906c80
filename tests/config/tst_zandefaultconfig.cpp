// SPDX-License-Identifier: MIT
#include "support/wiring.h"

#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

// Checks a configuration object through the static ZanConfig::toJson call, both built directly and
// created by type name through the Wiring helper. Each slot builds its own objects, so the slots
// share no state and can run in any order. Results are compared as JSON by content, and an empty
// object is the answer for a configuration without settings as well as for a null pointer.
class tst_ZanDefaultConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyByDefault()
    {
        ZanDefaultConfig config;
        QCOMPARE(ZanConfig::toJson(&config), QJsonObject());
        QCOMPARE(ZanConfig::toJson(nullptr), QJsonObject());
    }

    void constructorsAreInvokable()
    {
        const QMetaObject& meta = ZanDefaultConfig::staticMetaObject;
        QCOMPARE(meta.constructorCount(), 2);
        QVERIFY(meta.indexOfConstructor("ZanDefaultConfig(QJsonObject)") >= 0);
        QVERIFY(meta.indexOfConstructor("ZanDefaultConfig()") >= 0);
        // propertyCount includes what QObject contributes, such as objectName. Subtracting
        // propertyOffset leaves the properties the class declares itself, and the offset is also
        // the index of the first of them.
        QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 1);
        QCOMPARE(meta.property(meta.propertyOffset()).name(), "zanEmitter");
    }

    void handsOutItsObjectUnchanged()
    {
        const QJsonObject json{{QStringLiteral("logger"), QJsonObject{{QStringLiteral("debug"), 1}}},
                               {QStringLiteral("list"), QJsonArray{1, 2}}};
        ZanDefaultConfig config(json);
        QJsonObject copy = ZanConfig::toJson(&config);
        QCOMPARE(copy, json);
        copy.insert(QStringLiteral("changed"), true);
        QCOMPARE(ZanConfig::toJson(&config), json);
    }

    // The emitter written into the service is used for binding but never kept.
    void readingEmitterGivesNull()
    {
        Wiring wiring;
        QObject* config = wiring.make(ZanDefaultConfig::TypeName);
        QVERIFY(config);
        QCOMPARE(ZanConfig::toJson(qobject_cast<ZanConfig*>(config)), QJsonObject());
        QCOMPARE(config->property("zanEmitter").value<ZanEmitter*>(), nullptr);
    }
};

QTEST_GUILESS_MAIN(tst_ZanDefaultConfig)
#include "tst_zandefaultconfig.moc"
