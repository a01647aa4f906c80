// SPDX-License-Identifier: MIT
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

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
        QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
        emitter->install(emitter);
        QObject* config = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName);
        QVERIFY(config);
        QCOMPARE(ZanConfig::toJson(qobject_cast<ZanConfig*>(config)), QJsonObject());
        QCOMPARE(config->property("zanEmitter").value<ZanEmitter*>(), nullptr);
        emitter->shutdown();
    }
};

QTEST_GUILESS_MAIN(tst_ZanDefaultConfig)
#include "tst_zandefaultconfig.moc"
