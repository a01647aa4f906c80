#include <zanbase/ZanConfigDelegate.h>
#include <zanbase/ZanContextDelegate.h>
#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanEmitterDelegate.h>
#include <zanbase/ZanJobPoolSetDelegate.h>
#include <zanbase/ZanLoaderDelegate.h>
#include <zanbase/ZanLoggerDelegate.h>
#include <zanbase/ZanSchedulerDelegate.h>
#include <zanbase/ZanTempFileDelegate.h>
#include <zanbase/ZanThreadPoolSetDelegate.h>

#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace {

QJsonObject object(const char* key, int value)
{
    return QJsonObject{{QLatin1String(key), value}};
}

// A configuration whose toJson0 blocks until released, to replace the delegate's target
// while a call is running.
class BlockingConfig : public QObject, public ZanConfig
{
    Q_OBJECT
    Q_INTERFACES(ZanConfig)
public:
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> destroyed{false};
    ~BlockingConfig() override { destroyed = true; }

protected:
    QJsonObject toJson0() override
    {
        entered.release();
        release.acquire();
        return object("blocking", destroyed ? 0 : 1);
    }
};

// A bare delegate: no interface value.
class BareDelegate : public ZanDelegate
{
public:
    explicit BareDelegate(QSharedPointer<ZanReference> reference)
        : ZanDelegate(std::move(reference))
    {
    }
};

} // namespace

class tst_ZanDelegate : public QObject
{
    Q_OBJECT

private slots:
    void emptyReference()
    {
        ZanReference reference{QSharedPointer<QObject>()};
        QVERIFY(reference.isNull());
        QVERIFY(reference.cast<QObject>().isNull());
        QVERIFY(reference.cast<ZanConfig>().isNull());
    }

    void copiesShareOneObject()
    {
        QPointer<QObject> watched = new ZanDefaultConfig;
        QSharedPointer<QObject> owner(watched.data());
        auto first = new ZanReference(owner);
        ZanReference second(*first);
        ZanReference third{QSharedPointer<QObject>()};
        third = second;
        owner.reset();
        delete first;
        QVERIFY(watched);
        QCOMPARE(second.cast<ZanConfig>().data(), qobject_cast<ZanConfig*>(watched.data()));
        second = ZanReference{QSharedPointer<QObject>()};
        QVERIFY(watched);
        third = second;
        QVERIFY(!watched);
    }

    void castFindsInterfaceOnly()
    {
        ZanReference config{QSharedPointer<QObject>(new ZanDefaultConfig(object("a", 1)))};
        QVERIFY(!config.isNull());
        QVERIFY(config.cast<ZanConfig>());
        QVERIFY(config.cast<ZanLogger>().isNull());

        ZanReference plain{QSharedPointer<QObject>(new QObject)};
        QVERIFY(!plain.isNull());
        QVERIFY(plain.cast<ZanConfig>().isNull());
    }

    void replaceReturnsPrevious()
    {
        ZanConfigDelegate delegate(new ZanDefaultConfig(object("a", 1)));
        const QSharedPointer<ZanReference> initial = delegate;
        auto next = QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(new ZanDefaultConfig));
        QCOMPARE(delegate.replace(next), initial);
        QCOMPARE(delegate.replace(next), next);
        QCOMPARE(QSharedPointer<ZanReference>(delegate), next);
    }

    void interfaceValuePointsAtDelegate()
    {
        ZanConfigDelegate delegate(nullptr);
        const QVariant value = delegate;
        QCOMPARE(value.userType(), qMetaTypeId<ZanConfig*>());
        QCOMPARE(QMetaType(value.userType()).name(), "ZanConfig*");
        QCOMPARE(value.value<ZanConfig*>(), static_cast<ZanConfig*>(&delegate));

        BareDelegate bare(QSharedPointer<ZanReference>::create(QSharedPointer<QObject>()));
        QVERIFY(!QVariant(bare).isValid());
        QCOMPARE(QVariant(bare).userType(), 0);
    }

    // An empty reference pointer must never be dereferenced: it is taken as a reference to nothing.
    void emptyReferencePointerIsNoObject()
    {
        BareDelegate bare{QSharedPointer<ZanReference>()};
        QVERIFY(bare.target<ZanConfig>().isNull());
        QVERIFY(!QSharedPointer<ZanReference>(bare).isNull());
        QVERIFY(QSharedPointer<ZanReference>(bare)->isNull());

        ZanConfigDelegate delegate(new ZanDefaultConfig(object("a", 1)));
        QVERIFY(!delegate.replace(QSharedPointer<ZanReference>()).isNull());
        QCOMPARE(ZanConfig::toJson(&delegate), QJsonObject());
    }

    void nullObjectGivesNullResults()
    {
        QObject probe;
        QJsonObject request, reply{{QStringLiteral("kept"), true}};
        QVariant value(42);

        ZanConfigDelegate config(nullptr);
        QCOMPARE(ZanConfig::toJson(&config), QJsonObject());

        ZanEmitterDelegate emitter{QSharedPointer<QObject>()};
        QVERIFY(ZanEmitter::bind(&emitter, QSharedPointer<ZanDelegate>(new ZanConfigDelegate(nullptr))).isNull());
        QCOMPARE(ZanEmitter::zanemit(&emitter, ZanDefaultConfig::TypeName), nullptr);
        QCOMPARE(ZanEmitter::inject(&emitter, &probe), &probe);

        ZanLoggerDelegate logger(static_cast<QObject*>(nullptr));
        QVERIFY(!ZanLogger::info(&logger));
        QVERIFY(!ZanLogger::debug(&logger));
        QVERIFY(!ZanLogger::warning(&logger));
        QVERIFY(!ZanLogger::critical(&logger));
        ZanLogger::info(&logger, QStringLiteral("x"));
        ZanLogger::fatal(&logger, QStringLiteral("not fatal without a logger"));
        QCOMPARE(ZanLogger::log(&logger, QStringLiteral("zanbase")), 0);
        QCOMPARE(ZanLogger::log(&logger, 0), 0);
        ZanLogger::log(&logger, 0, 1, QStringLiteral("x"));

        ZanLoaderDelegate loader(nullptr);
        QVERIFY(ZanLoader::load(&loader, QStringLiteral("foo")).isNull());
        QVERIFY(ZanLoader::loaded(&loader, QStringLiteral("foo")).isNull());

        ZanTempFileDelegate tempFile(nullptr);
        QVERIFY(ZanTempFile::newFile(&tempFile).isNull());

        ZanJobPoolSetDelegate jobPools(nullptr);
        QVERIFY(ZanJobPoolSet::find(&jobPools, QStringLiteral("p"), 1, 2).isNull());

        ZanThreadPoolSetDelegate threadPools(nullptr);
        QVERIFY(ZanThreadPoolSet::find(&threadPools, QStringLiteral("p")).isNull());

        ZanContextDelegate context(static_cast<QObject*>(nullptr));
        QVERIFY(!ZanContext::save(&context, value));
        QVERIFY(!ZanContext::load(&context, value));
        QCOMPARE(value, QVariant(42));

        ZanDbusDelegate bus(nullptr);
        const QUrl url(QStringLiteral("//host/path"));
        QVERIFY(!ZanDbus::bind(&bus, url, QWeakPointer<ZanDbusSubscriber>()));
        QVERIFY(!ZanDbus::find(&bus, url));
        QVERIFY(ZanDbus::findAll(&bus, QRegularExpression(QStringLiteral(".*"))).isEmpty());
        QVERIFY(!ZanDbus::invoke(&bus, url, &request, &reply));
        QCOMPARE(reply, QJsonObject({{QStringLiteral("kept"), true}}));

        ZanSchedulerDelegate scheduler{QSharedPointer<QObject>()};
        QVERIFY(!ZanScheduler::schedule(&scheduler, QSharedPointer<ZanScheduledActivity>()));
    }

    void objectWithoutInterfaceGivesNullResult()
    {
        QPointer<QObject> plain = new QObject;
        {
            ZanConfigDelegate delegate(plain.data());
            QCOMPARE(ZanConfig::toJson(&delegate), QJsonObject());
            QVERIFY(plain);
        }
        QVERIFY(!plain); // the delegate owned it
    }

    void hotSwapReachesNewObject()
    {
        QPointer<ZanDefaultConfig> first = new ZanDefaultConfig(object("version", 1));
        ZanConfigDelegate delegate(first.data());
        ZanConfig* user = &delegate; // what injection hands out
        QCOMPARE(ZanConfig::toJson(user), object("version", 1));

        QPointer<ZanDefaultConfig> second = new ZanDefaultConfig(object("version", 2));
        QSharedPointer<ZanReference> previous =
            delegate.replace(QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(second.data())));
        QCOMPARE(ZanConfig::toJson(user), object("version", 2));
        QVERIFY(first);
        previous.reset();
        QVERIFY(!first);
        QVERIFY(second);
    }

    // The object a call started on must outlive the call even if the delegate is redirected
    // and the object loses its last other owner meanwhile.
    void runningCallKeepsItsTarget()
    {
        auto blocking = new BlockingConfig;
        QPointer<BlockingConfig> watched = blocking;
        ZanConfigDelegate delegate(blocking);
        QJsonObject result;
        QThread* caller = QThread::create([&] { result = ZanConfig::toJson(&delegate); });
        caller->start();
        QVERIFY(blocking->entered.tryAcquire(1, 10000));

        delegate.replace(QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(new ZanDefaultConfig)));
        QVERIFY(watched); // still held by the running call
        blocking->release.release();
        QVERIFY(caller->wait(10000));
        delete caller;
        QCOMPARE(result, object("blocking", 1));
        QVERIFY(!watched);
        QCOMPARE(ZanConfig::toJson(&delegate), QJsonObject());
    }

    void concurrentCallsDuringReplace()
    {
        ZanConfigDelegate delegate(new ZanDefaultConfig(object("v", 0)));
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        QList<QThread*> callers;
        for (int i = 0; i < 4; ++i) {
            callers.append(QThread::create([&] {
                while (!stop) {
                    const QJsonObject json = ZanConfig::toJson(&delegate);
                    if (!json.contains(QStringLiteral("v")))
                        ++bad;
                }
            }));
            callers.last()->start();
        }
        for (int v = 1; v <= 2000; ++v)
            delegate.replace(QSharedPointer<ZanReference>::create(
                QSharedPointer<QObject>(new ZanDefaultConfig(object("v", v)))));
        stop = true;
        for (QThread* t : callers) {
            QVERIFY(t->wait(10000));
            delete t;
        }
        QCOMPARE(bad.load(), 0);
        QCOMPARE(ZanConfig::toJson(&delegate), object("v", 2000));
    }

    void metacastAnswersInterfaceNames()
    {
        ZanDefaultConfig config;
        void* byName = config.qt_metacast("ZanConfig");
        void* byIdentifier = config.qt_metacast("zanbase::ZanConfig");
        QVERIFY(byName);
        QCOMPARE(byName, byIdentifier);
        QCOMPARE(byName, static_cast<void*>(static_cast<ZanConfig*>(&config)));
        QVERIFY(byName != static_cast<void*>(&config));
        QCOMPARE(config.qt_metacast("ZanDefaultConfig"), static_cast<void*>(&config));
        QCOMPARE(config.qt_metacast("ZanLogger"), nullptr);
    }
};

QTEST_GUILESS_MAIN(tst_ZanDelegate)
#include "tst_zandelegate.moc"
