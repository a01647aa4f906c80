// SPDX-License-Identifier: MIT
#include "support/recordinglogger.h"
#include "support/timeout.h"

#include <zanbase/ZanConfigDelegate.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanLoggerDelegate.h>

#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

// Tests the emitter through the static ZanEmitter wrappers bind, zanemit and inject. The usual
// path is to create a configuration by type name, which binds itself, inject a Consumer, and read
// the JSON back through the pointer it received. One-key objects from this helper identify which
// configuration answers. Consumers hold delegates rather than the services themselves, so a
// pointer injected earlier can lead to a later configuration. An emitter installed into itself is
// kept alive by its own table, so the tests that use one end with shutdown().
QJsonObject object(const char* key, int value)
{
    return QJsonObject{{QLatin1String(key), value}};
}

// An object that receives services: two properties of one interface type, an unbound
// interface type, built-in types that must never be written, and one without a setter.
class Consumer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject* plainObject MEMBER plainObject)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(ZanConfig* first MEMBER first)
    Q_PROPERTY(ZanConfig* second READ getSecond WRITE setSecond)
    Q_PROPERTY(ZanLogger* logger MEMBER logger)
    Q_PROPERTY(ZanConfig* readOnly READ getReadOnly)
public:
    QObject* plainObject = nullptr;
    // A non-empty start value, so that even a write of a default-constructed string would show.
    QString text = QStringLiteral("untouched");
    ZanConfig* first = nullptr;
    // Reached only through getSecond() and setSecond(), unlike first, which the property system
    // writes directly.
    ZanConfig* secondValue = nullptr;
    ZanLogger* logger = nullptr;
    // Counts calls of setSecond() alone: one injection with a bound configuration adds 1, whatever
    // happens to the other properties.
    int writes = 0;
    ZanConfig* getSecond() const { return secondValue; }
    void setSecond(ZanConfig* value)
    {
        ++writes;
        secondValue = value;
    }
    ZanConfig* getReadOnly() const { return nullptr; }
};

// Counts how often its meta-object is asked for.
class CountingConsumer : public Consumer
{
public:
    const QMetaObject* metaObject() const override
    {
        ++metaObjectReads;
        return Consumer::metaObject();
    }
    mutable int metaObjectReads = 0;
};

// Its config setter throws, between two properties that are written normally.
class ThrowingConsumer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanConfig* before MEMBER before)
    Q_PROPERTY(ZanConfig* config READ getConfig WRITE setConfig)
    Q_PROPERTY(ZanConfig* after MEMBER after)
public:
    // The flag selects what setConfig() throws: a std::runtime_error when true, a plain int when
    // false.
    explicit ThrowingConsumer(bool standard)
        : standard(standard)
    {}
    // This and after are declared on either side of the throwing property, so whichever end a walk
    // over the properties starts from, one of them comes later than the throw.
    ZanConfig* before = nullptr;
    ZanConfig* after = nullptr;
    const bool standard;
    ZanConfig* getConfig() const { return nullptr; }
    void setConfig(ZanConfig*)
    {
        if (standard)
            throw std::runtime_error("setter broke");
        // An int does not derive from std::exception, so a handler for that type alone would let
        // it through.
        throw 3;
    }
};

// Returns an emitter bound into its own table. Dropping the returned pointer does not destroy it;
// the caller has to call shutdown().
QSharedPointer<ZanDefaultEmitter> installedEmitter()
{
    QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
    emitter->install(emitter);
    return emitter;
}

// A delegate with a valid reference to a plain QObject but no service interface, so bind() has
// nothing to register it under.
class BareDelegate : public ZanDelegate
{
public:
    BareDelegate()
        : ZanDelegate(QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(new QObject)))
    {}
};

} // namespace

class tst_ZanDefaultEmitter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nullEmitterWrappers()
    {
        QObject object;
        // Without an emitter the object comes back unchanged, so callers can use the return value
        // whether or not injection took place.
        QCOMPARE(ZanEmitter::inject(nullptr, &object), &object);
        QCOMPARE(ZanEmitter::zanemit(nullptr, ZanDefaultConfig::TypeName), nullptr);
        QVERIFY(
            ZanEmitter::bind(nullptr, QSharedPointer<ZanDelegate>(new ZanConfigDelegate(nullptr))).isNull());
        QCOMPARE(ZanConfig::toJson(nullptr), QJsonObject());
        QVERIFY(ZanDbus::findAll(nullptr, QRegularExpression()).isEmpty());
        QVERIFY(!ZanLogger::info(nullptr));
        // A null logger yields level mask 0, meaning that no level is enabled.
        QCOMPARE(ZanLogger::log(nullptr, QStringLiteral("zanbase")), 0);
    }

    void bindRefusesDelegatesWithoutInterface()
    {
        // This emitter is never installed into itself, so it can live on the stack and needs no
        // shutdown().
        ZanDefaultEmitter emitter;
        QVERIFY(ZanEmitter::bind(&emitter, QSharedPointer<ZanDelegate>()).isNull());
        QVERIFY(ZanEmitter::bind(&emitter, QSharedPointer<ZanDelegate>(new BareDelegate)).isNull());
        Consumer consumer;
        QCOMPARE(ZanEmitter::inject(&emitter, &consumer), &consumer);
        QCOMPARE(consumer.writes, 0); // nothing was bound
    }

    void bindSameDelegateTwice()
    {
        ZanDefaultEmitter emitter;
        QSharedPointer<ZanDelegate> delegate(new ZanConfigDelegate(new ZanDefaultConfig(object("a", 1))));
        // bind() returns the reference that was bound before; on the first call there is none, so
        // the result is null.
        QVERIFY(ZanEmitter::bind(&emitter, delegate).isNull());
        const QSharedPointer<ZanReference> current = *delegate;
        // Binding the same delegate again returns its own reference and must leave the delegate
        // pointing at it.
        QCOMPARE(ZanEmitter::bind(&emitter, delegate), current);
        QCOMPARE(QSharedPointer<ZanReference>(*delegate), current);
    }

    void secondBindRedirectsFirstDelegate()
    {
        ZanDefaultEmitter emitter;
        // The QPointer does not own the configuration; it turns null on deletion, which lets the
        // checks below observe lifetime.
        QPointer<ZanDefaultConfig> configA = new ZanDefaultConfig(object("a", 1));
        QSharedPointer<ZanDelegate> delegateA(new ZanConfigDelegate(configA.data()));
        // Taken before binding, for comparison with what the second bind() returns. Holding it
        // also keeps the first configuration alive after the redirect.
        const QSharedPointer<ZanReference> referenceA = *delegateA;
        ZanEmitter::bind(&emitter, delegateA);

        Consumer before;
        ZanEmitter::inject(&emitter, &before);
        // The consumer receives the delegate, not configA. The casts go down to the delegate class
        // and then to its ZanConfig base, so that pointers of the same type are compared.
        QCOMPARE(before.first, static_cast<ZanConfig*>(static_cast<ZanConfigDelegate*>(delegateA.data())));

        QPointer<ZanDefaultConfig> configB = new ZanDefaultConfig(object("b", 2));
        QSharedPointer<ZanDelegate> delegateB(new ZanConfigDelegate(configB.data()));
        QCOMPARE(ZanEmitter::bind(&emitter, delegateB), referenceA);
        // The consumer was not injected again: its old pointer now answers {"b": 2} because
        // delegate A was redirected to the second configuration.
        QCOMPARE(ZanConfig::toJson(before.first), object("b", 2));

        Consumer after; // the table still holds A
        ZanEmitter::inject(&emitter, &after);
        QCOMPARE(after.first, before.first);
        delegateB.reset();
        QVERIFY(configB); // owned through A now
        QVERIFY(configA);
    }

    void injectWritesOnlyBoundInterfaceProperties()
    {
        auto emitter = installedEmitter();
        // The result is not needed: the configuration binds itself while it is being injected.
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, object("a", 1)));
        Consumer consumer;
        QObject marker;
        consumer.plainObject = &marker;
        QCOMPARE(ZanEmitter::inject(emitter.data(), &consumer), &consumer);

        QVERIFY(consumer.first);
        QCOMPARE(consumer.secondValue, consumer.first); // the same delegate into both
        QCOMPARE(ZanConfig::toJson(consumer.first), object("a", 1));
        QCOMPARE(consumer.logger, nullptr);      // not bound
        QCOMPARE(consumer.plainObject, &marker); // built-in types are never written
        QCOMPARE(consumer.text, QStringLiteral("untouched"));

        ZanEmitter::inject(emitter.data(), &consumer);
        // Nothing skips a property that already holds the right value: setSecond() runs once per
        // injection, 1 + 1 = 2.
        QCOMPARE(consumer.writes, 2); // injecting twice writes twice
        emitter->shutdown();
    }

    // With nothing bound an injection returns at once: no property is looked at, no report kept.
    void injectWithNothingBound()
    {
        ZanDefaultEmitter emitter;
        CountingConsumer consumer;
        QCOMPARE(ZanEmitter::inject(&emitter, &consumer), &consumer);
        QCOMPARE(consumer.metaObjectReads, 0);
        QVERIFY(emitter.status().value(QStringLiteral("injections")).toArray().isEmpty());

        ZanEmitter::bind(&emitter, QSharedPointer<ZanDelegate>(new ZanConfigDelegate(new ZanDefaultConfig)));
        QCOMPARE(ZanEmitter::inject(&emitter, &consumer), &consumer);
        QVERIFY(consumer.first);
        QVERIFY(consumer.metaObjectReads > 0);
        QCOMPARE(emitter.status().value(QStringLiteral("injections")).toArray().size(), 1);
        emitter.shutdown();
    }

    // Each emitter keeps its own reports, and a new emitter starts without any, even one made
    // where an old one was.
    void reportsBelongToTheirEmitter()
    {
        CountingConsumer consumer;
        auto bound = [] {
            auto emitter = std::make_unique<ZanDefaultEmitter>();
            ZanEmitter::bind(emitter.get(),
                             QSharedPointer<ZanDelegate>(new ZanConfigDelegate(new ZanDefaultConfig)));
            return emitter;
        };
        auto first = bound();
        const auto second = bound();
        ZanEmitter::inject(first.get(), &consumer);
        ZanEmitter::inject(first.get(), &consumer);
        ZanEmitter::inject(second.get(), &consumer);
        QCOMPARE(first->status().value(QStringLiteral("injections")).toArray().size(), 2);
        QCOMPARE(second->status().value(QStringLiteral("injections")).toArray().size(), 1);

        first.reset();
        for (int i = 0; i < 8; ++i) {
            const auto fresh = std::make_unique<ZanDefaultEmitter>();
            QVERIFY(fresh->status().value(QStringLiteral("injections")).toArray().isEmpty());
            QVERIFY(fresh->delegates().isEmpty());
        }
        QCOMPARE(second->status().value(QStringLiteral("injections")).toArray().size(), 1);
        second->shutdown();
    }
    void throwingSetter_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<bool>("logger");
        QTest::addColumn<QString>("report");
        const QString std =
            QStringLiteral("failed to inject ThrowingConsumer.config: its setter threw: setter broke");
        QTest::newRow("std::exception, to the bound logger") << true << true << std;
        QTest::newRow("std::exception, no logger bound") << true << false << std;
        QTest::newRow("other exception")
            << false << true
            << QStringLiteral(
                   "failed to inject ThrowingConsumer.config: its setter threw an exception that is no "
                   "std::exception");
    }

    // Regression: an exception from a setter went out of the injection to whoever injected,
    // the plug-in loader for a root object. It is reported; the other properties are written
    // and the emitter stays usable from every thread.
    void throwingSetter()
    {
        QFETCH(bool, standard);
        QFETCH(bool, logger);
        QFETCH(QString, report);
        auto emitter = installedEmitter();
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, object("a", 1)));
        // The delegate owns the logger.
        RecordingLogger* recorder = logger ? new RecordingLogger : nullptr;
        // With a logger bound, the report ends up in the recorder. Without one it is a Qt warning,
        // which has to be announced before the injection; Qt Test fails the test if the announced
        // message never comes.
        if (recorder)
            ZanEmitter::bind(emitter.data(), QSharedPointer<ZanDelegate>(new ZanLoggerDelegate(recorder)));
        else
            QTest::ignoreMessage(QtWarningMsg, qPrintable(report));

        ThrowingConsumer consumer(standard);
        QCOMPARE(ZanEmitter::inject(emitter.data(), &consumer), &consumer);
        QVERIFY(consumer.before);
        QCOMPARE(consumer.after, consumer.before);
        // Comparing the whole list also proves that the report was written once and that nothing
        // else was logged.
        if (recorder)
            QCOMPARE(recorder->lines, QStringList(QStringLiteral("warning: ") + report));

        // The lock is recursive, so only another thread would wait for one left held.
        QSemaphore injected;
        QScopedPointer<QThread> other(QThread::create([&] {
            Consumer plain;
            ZanEmitter::inject(emitter.data(), &plain);
            // The semaphore is released only if the service arrived, so a blocked injection and a
            // missing configuration both show as a failed tryAcquire() below.
            if (plain.first)
                injected.release();
        }));
        other->start();
        QVERIFY(injected.tryAcquire(1, TestTimeout));
        // The thread must have finished before the scoped pointer deletes its QThread object.
        QVERIFY(other->wait(TestTimeout));
        emitter->shutdown();
    }

    void injectNull()
    {
        auto emitter = installedEmitter();
        // A null object is passed back as null, even when the emitter itself is valid.
        QCOMPARE(ZanEmitter::inject(emitter.data(), nullptr), nullptr);
        emitter->shutdown();
    }

    void zanemitRefusals_data()
    {
        QTest::addColumn<QByteArray>("typeName");
        QTest::newRow("unknown name") << QByteArray("NoSuchClass*");
        QTest::newRow("interface pointer") << QByteArray("ZanConfig*");
        QTest::newRow("built-in type") << QByteArray("int");
        // The class name without the star is not the name of the pointer type, and only pointer
        // types to concrete classes can be created.
        QTest::newRow("class without pointer") << QByteArray("ZanDefaultConfig");
    }

    void zanemitRefusals()
    {
        QFETCH(QByteArray, typeName);
        ZanDefaultEmitter emitter;
        QCOMPARE(ZanEmitter::zanemit(&emitter, typeName.constData()), nullptr);
        // Checked again in each data row, since a null name does not depend on the row.
        QCOMPARE(ZanEmitter::zanemit(&emitter, nullptr), nullptr);
    }

    void zanemitWithoutMatchingConstructor()
    {
        ZanDefaultEmitter emitter;
        // Both type names are known here; what fails is the search for a constructor taking these
        // arguments, and the result is null rather than an object built by default.
        QCOMPARE(
            ZanEmitter::zanemit(&emitter, ZanDefaultEmitter::TypeName, Q_ARG(QJsonObject, QJsonObject())),
            nullptr);
        QCOMPARE(ZanEmitter::zanemit(&emitter, ZanDefaultConfig::TypeName, Q_ARG(int, 3)), nullptr);
    }

    void zanemitCreatesAndInjects()
    {
        auto emitter = installedEmitter();
        QObject* created = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                               Q_ARG(QJsonObject, object("k", 7)));
        QVERIFY(qobject_cast<ZanDefaultConfig*>(created));
        // zanemit() returns a QObject, so the interface has to be obtained with qobject_cast,
        // which goes through the meta-object.
        QCOMPARE(ZanConfig::toJson(qobject_cast<ZanConfig*>(created)), object("k", 7));
        QCOMPARE(created->property("zanEmitter").value<ZanEmitter*>(), nullptr); // never kept

        Consumer consumer; // it bound itself while being injected
        ZanEmitter::inject(emitter.data(), &consumer);
        QCOMPARE(ZanConfig::toJson(consumer.first), object("k", 7));

        QObject* empty = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName);
        QVERIFY(empty);
        // The configuration made without arguments replaced the one holding {"k": 7}, and the
        // consumer sees that through the delegate it already has.
        QCOMPARE(ZanConfig::toJson(consumer.first), QJsonObject());
        emitter->shutdown();
    }

    void secondConfigurationReplacesFirst()
    {
        auto emitter = installedEmitter();
        QPointer<QObject> first = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                                      Q_ARG(QJsonObject, object("v", 1)));
        Consumer consumer;
        ZanEmitter::inject(emitter.data(), &consumer);
        QPointer<QObject> second = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                                       Q_ARG(QJsonObject, object("v", 2)));
        // Unlike in secondBindRedirectsFirstDelegate(), no reference to the first configuration is
        // held here, so replacing it deletes it.
        QVERIFY(!first);
        QVERIFY(second);
        QCOMPARE(ZanConfig::toJson(consumer.first), object("v", 2));
        emitter->shutdown();
        // The emitter held the last owning reference, so shutdown deletes the remaining
        // configuration.
        QVERIFY(!second);
    }

    // Writing the emitter into one service twice must not give the object two owners
    // (which would delete it twice).
    void injectingServiceTwiceKeepsOneOwner()
    {
        auto emitter = installedEmitter();
        QPointer<QObject> config = ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                                       Q_ARG(QJsonObject, object("v", 1)));
        // Each injection hands the service its emitter again and so makes it bind itself again;
        // both rounds must reuse the existing owner.
        ZanEmitter::inject(emitter.data(), config);
        ZanEmitter::inject(emitter.data(), config);
        QVERIFY(config);

        auto other = installedEmitter(); // the same service bound into a second emitter
        ZanEmitter::inject(other.data(), config);
        Consumer consumer;
        ZanEmitter::inject(other.data(), &consumer);
        QCOMPARE(ZanConfig::toJson(consumer.first), object("v", 1));

        emitter->shutdown();
        QVERIFY(config); // the second emitter still holds it
        // With the first emitter already shut down, this drops the last owner, and the object must
        // be deleted exactly once.
        other->shutdown();
        QVERIFY(!config);
    }

    void emitterInstalledIntoItselfLivesUntilShutdown()
    {
        // A QPointer does not keep its target alive, so survival past the inner scope can only
        // come from the emitter's own table.
        QPointer<ZanDefaultEmitter> watched;
        {
            auto emitter = installedEmitter();
            watched = emitter.data();
            ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                Q_ARG(QJsonObject, object("v", 1)));
        }
        QVERIFY(watched); // its own table keeps it
        Consumer consumer;
        ZanEmitter::inject(watched.data(), &consumer);
        QVERIFY(consumer.first);
        // No shared pointer is held here: shutdown empties the table, and the emitter is gone by
        // the time the next line checks it.
        watched->shutdown();
        QVERIFY(!watched);
    }

    // An accessor that runs under the emitter's lock may bind into the same emitter; other
    // threads binding and injecting at the same time wait for it.
    void concurrentInjectionAndBinding()
    {
        auto emitter = installedEmitter();
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, object("v", 0)));
        // Atomic because four reader threads increment it at once.
        std::atomic<int> missing{0};
        QList<QThread*> threads;
        for (int t = 0; t < 4; ++t) {
            // Four readers make 300 injections each, 1200 in all, while one more thread keeps
            // replacing the configuration.
            threads.append(QThread::create([&] {
                for (int i = 0; i < 300; ++i) {
                    Consumer consumer;
                    ZanEmitter::inject(emitter.data(), &consumer);
                    // Every configuration in this test has the key "v", so the check holds for
                    // whichever one is current; it fails only when a reader finds none or an empty
                    // one.
                    if (!consumer.first || !ZanConfig::toJson(consumer.first).contains(QStringLiteral("v")))
                        ++missing;
                }
            }));
        }
        // The single writer starts at 1 because the configuration with 0 was made before the
        // threads, so readers find a bound service from their first pass.
        threads.append(QThread::create([&] {
            for (int v = 1; v <= 300; ++v)
                ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName,
                                    Q_ARG(QJsonObject, object("v", v)));
        }));
        // Started only after all have been created, so that readers and writer overlap as much as
        // possible.
        for (QThread* t : threads)
            t->start();
        for (QThread* t : threads) {
            QVERIFY(t->wait(30000));
            delete t;
        }
        QCOMPARE(missing.load(), 0);
        Consumer last;
        ZanEmitter::inject(emitter.data(), &last);
        // One thread made the configurations in ascending order and has been waited for, so the
        // last one bound is 300.
        QCOMPARE(ZanConfig::toJson(last.first), object("v", 300));
        emitter->shutdown();
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc file included next is needed
// because the Q_OBJECT classes are defined in a source file.
QTEST_GUILESS_MAIN(tst_ZanDefaultEmitter)
#include "tst_zandefaultemitter.moc"
