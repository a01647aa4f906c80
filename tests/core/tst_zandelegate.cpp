// SPDX-License-Identifier: MIT
#include "support/timeout.h"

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
#include <QScopedPointer>
#include <QThread>
#include <QUrl>

#include <atomic>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// The calls of one delegate without an object, with their checks.
using NullCheck = void (*)();

// Builds the one-key objects used for both settings and expected results: object("v", 2) gives
// {"v": 2}.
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
    // entered gains one permit for each call that has arrived in toJson0, and release lets one
    // call leave per permit. A test can thus wait until a given number of calls are inside and
    // then let them out one by one.
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> destroyed{false};
    ~BlockingConfig() override { destroyed = true; }

protected:
    QJsonObject toJson0() override
    {
        // Arrival is announced before blocking. In the other order the test would wait for entered
        // while this call waits for release, and neither would go on until the timeout.
        entered.release();
        release.acquire();
        // The flag is read only after the wait, so the value tells whether the destructor ran
        // while the call was blocked: 1 if it did not.
        return object("blocking", destroyed ? 0 : 1);
    }
};

// A configuration that counts its live instances and records any call that reaches it
// after its destructor ran (the release build cannot trap a use after free).
class TrackedConfig : public QObject, public ZanConfig
{
    Q_OBJECT
    Q_INTERFACES(ZanConfig)
public:
    // Both counters are static because they are read after instances are gone, and atomic because
    // calls, construction and destruction happen on different threads.
    static std::atomic<int> live;
    static std::atomic<int> deadCalls;
    explicit TrackedConfig(int version)
        : version(version)
    {
        ++live;
    }
    ~TrackedConfig() override
    {
        // Overwrites the marker that toJson0 compares with Alive, which is how a late call gets
        // counted in deadCalls.
        alive = 0;
        --live;
    }

protected:
    QJsonObject toJson0() override
    {
        if (alive.load() != Alive)
            ++deadCalls;
        return object("v", version);
    }

private:
    static constexpr int Alive = 0x5ca1ab1e;
    std::atomic<int> alive{Alive};
    const int version;
};

std::atomic<int> TrackedConfig::live{0};
std::atomic<int> TrackedConfig::deadCalls{0};

// Wraps a raw object in two layers: the inner pointer owns the QObject, the outer one shares the
// ZanReference around it. The object must have no other owner, or it would be deleted twice.
QSharedPointer<ZanReference> referenceTo(QObject* object)
{
    return QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(object));
}

// Calls back through its delegate `remaining` times, then replaces itself there.
class NestingConfig : public QObject, public ZanConfig
{
    Q_OBJECT
    Q_INTERFACES(ZanConfig)
public:
    // Not owned. It must be set before the first call, because toJson0 uses it both to recurse and
    // to replace.
    ZanConfigDelegate* delegate = nullptr;
    int remaining = 0;

protected:
    QJsonObject toJson0() override
    {
        // With remaining at 2, the calls see 2, 1 and 0. The third takes the path below and
        // returns depth 0, and the two above it return 1 and 2.
        if (remaining-- > 0)
            return object("depth", ZanConfig::toJson(delegate).value(QStringLiteral("depth")).toInt() + 1);
        // From here on the delegate points elsewhere, and this object lives only through the calls
        // still running on it, including this one.
        delegate->replace(referenceTo(new ZanDefaultConfig(object("v", 2))));
        return object("depth", 0);
    }
};

// A bare delegate: no interface value.
class BareDelegate : public ZanDelegate
{
public:
    explicit BareDelegate(QSharedPointer<ZanReference> reference)
        : ZanDelegate(std::move(reference))
    {}
};

} // namespace

// Lets a QVariant carry the function pointer, as addColumn and QFETCH require. The macro
// specializes a global template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(NullCheck)

class tst_ZanDelegate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyReference()
    {
        // The braces matter: with parentheses this line would declare a function instead of a
        // variable.
        ZanReference reference{QSharedPointer<QObject>()};
        QVERIFY(reference.isNull());
        QVERIFY(reference.cast<QObject>().isNull());
        QVERIFY(reference.cast<ZanConfig>().isNull());
    }

    void copiesShareOneObject()
    {
        // A QPointer does not own its object and turns null when the object is destroyed, so it
        // shows the moment of deletion here and in the tests below.
        QPointer<QObject> watched = new ZanDefaultConfig;
        QSharedPointer<QObject> owner(watched.data());
        // Allocated on the heap so that the original can be destroyed before its copies.
        auto first = new ZanReference(owner);
        ZanReference second(*first);
        ZanReference third{QSharedPointer<QObject>()};
        third = second;
        owner.reset();
        delete first;
        QVERIFY(watched);
        QCOMPARE(second.cast<ZanConfig>().data(), qobject_cast<ZanConfig*>(watched.data()));
        // With owner and first gone, second and third are the last holders. Emptying second leaves
        // the object to third, and assigning the empty reference to third then deletes it.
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
        // A cast to an interface the object lacks gives null, although the reference itself is not
        // null.
        QVERIFY(config.cast<ZanLogger>().isNull());

        ZanReference plain{QSharedPointer<QObject>(new QObject)};
        QVERIFY(!plain.isNull());
        QVERIFY(plain.cast<ZanConfig>().isNull());
    }

    void replaceReturnsPrevious()
    {
        ZanConfigDelegate delegate(new ZanDefaultConfig(object("a", 1)));
        // Converting a delegate gives the reference it currently holds. The comparisons below are
        // about pointer identity, not about equal JSON.
        const QSharedPointer<ZanReference> initial = delegate;
        auto next = QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(new ZanDefaultConfig));
        QCOMPARE(delegate.replace(next), initial);
        // The previous call installed next, so replacing it with itself hands next back and leaves
        // it in place.
        QCOMPARE(delegate.replace(next), next);
        QCOMPARE(QSharedPointer<ZanReference>(delegate), next);
    }

    void interfaceValuePointsAtDelegate()
    {
        ZanConfigDelegate delegate(nullptr);
        const QVariant value = delegate;
        QCOMPARE(value.userType(), qMetaTypeId<ZanConfig*>());
        QCOMPARE(QMetaType(value.userType()).name(), "ZanConfig*");
        // The value holds the address of the delegate, not of its target, which is null here. A
        // holder therefore follows later replacements, but the pointer is valid only while the
        // delegate lives.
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
        // The pointer passed in was null, but the one read back is not: it leads to an empty
        // reference, so isNull can be called through it on the next line.
        QVERIFY(!QSharedPointer<ZanReference>(bare).isNull());
        QVERIFY(QSharedPointer<ZanReference>(bare)->isNull());

        ZanConfigDelegate delegate(new ZanDefaultConfig(object("a", 1)));
        // A null pointer still counts as a replacement: the old reference is returned, and the
        // delegate then answers like one without an object.
        QVERIFY(!delegate.replace(QSharedPointer<ZanReference>()).isNull());
        QCOMPARE(ZanConfig::toJson(&delegate), QJsonObject());
    }

    // Every delegate without an object: each call gives its null result and changes nothing
    // it was handed.
    void nullObjectGivesNullResults_data()
    {
        QTest::addColumn<NullCheck>("check");
        // Each row stores a lambda without captures, converted explicitly to NullCheck because the
        // column accepts exactly that type. A failure is then reported under the name of its row.
        QTest::newRow("config") << NullCheck([] {
            ZanConfigDelegate config(nullptr);
            QCOMPARE(ZanConfig::toJson(&config), QJsonObject());
        });
        QTest::newRow("emitter") << NullCheck([] {
            QObject probe;
            ZanEmitterDelegate emitter{QSharedPointer<QObject>()};
            QVERIFY(ZanEmitter::bind(&emitter, QSharedPointer<ZanDelegate>(new ZanConfigDelegate(nullptr)))
                        .isNull());
            QCOMPARE(ZanEmitter::zanemit(&emitter, ZanDefaultConfig::TypeName), nullptr);
            // inject hands back the very object it was given, whereas bind and zanemit above give
            // null.
            QCOMPARE(ZanEmitter::inject(&emitter, &probe), &probe);
        });
        QTest::newRow("logger") << NullCheck([] {
            ZanLoggerDelegate logger(static_cast<QObject*>(nullptr));
            QVERIFY(!ZanLogger::info(&logger));
            QVERIFY(!ZanLogger::debug(&logger));
            QVERIFY(!ZanLogger::warning(&logger));
            QVERIFY(!ZanLogger::critical(&logger));
            ZanLogger::info(&logger, QStringLiteral("x"));
            // The row gets past this line only if fatal returns, so without an object the call
            // must not end the process.
            ZanLogger::fatal(&logger, QStringLiteral("not fatal without a logger"));
            QCOMPARE(ZanLogger::log(&logger, QStringLiteral("zanbase")), 0);
            QCOMPARE(ZanLogger::log(&logger, 0), 0);
            ZanLogger::log(&logger, 0, 1, QStringLiteral("x"));
        });
        QTest::newRow("loader") << NullCheck([] {
            ZanLoaderDelegate loader(nullptr);
            QVERIFY(ZanLoader::load(&loader, QStringLiteral("foo")).isNull());
            QVERIFY(ZanLoader::loaded(&loader, QStringLiteral("foo")).isNull());
        });
        QTest::newRow("temporary files") << NullCheck([] {
            ZanTempFileDelegate tempFile(nullptr);
            QVERIFY(ZanTempFile::newFile(&tempFile).isNull());
        });
        QTest::newRow("job pools") << NullCheck([] {
            ZanJobPoolSetDelegate jobPools(nullptr);
            QVERIFY(ZanJobPoolSet::find(&jobPools, QStringLiteral("p"), 1, 2).isNull());
        });
        QTest::newRow("thread pools") << NullCheck([] {
            ZanThreadPoolSetDelegate threadPools(nullptr);
            QVERIFY(ZanThreadPoolSet::find(&threadPools, QStringLiteral("p")).isNull());
        });
        QTest::newRow("context") << NullCheck([] {
            // Starts with a value of its own so that a failed load that still wrote to it would be
            // noticed.
            QVariant value(42);
            ZanContextDelegate context(static_cast<QObject*>(nullptr));
            QVERIFY(!ZanContext::save(&context, value));
            QVERIFY(!ZanContext::load(&context, value));
            QCOMPARE(value, QVariant(42));
        });
        QTest::newRow("bus") << NullCheck([] {
            // reply is filled beforehand for the same reason: an invoke that cleared or changed it
            // would fail the last comparison.
            QJsonObject request, reply{{QStringLiteral("kept"), true}};
            ZanDbusDelegate bus(nullptr);
            const QUrl url(QStringLiteral("//host/path"));
            QVERIFY(!ZanDbus::bind(&bus, url, QWeakPointer<ZanDbusSubscriber>()));
            QVERIFY(!ZanDbus::find(&bus, url));
            // The pattern matches any name, so the empty list comes from the absent object and not
            // from the filter.
            QVERIFY(ZanDbus::findAll(&bus, QRegularExpression(QStringLiteral(".*"))).isEmpty());
            QVERIFY(!ZanDbus::invoke(&bus, url, &request, &reply));
            QCOMPARE(reply, QJsonObject({{QStringLiteral("kept"), true}}));
        });
        QTest::newRow("scheduler") << NullCheck([] {
            ZanSchedulerDelegate scheduler{QSharedPointer<QObject>()};
            QVERIFY(!ZanScheduler::schedule(&scheduler, QSharedPointer<ZanScheduledActivity>()));
        });
    }
    void nullObjectGivesNullResults()
    {
        QFETCH(NullCheck, check);
        // A failed check returns only from the lambda, but it is still recorded for the current
        // row. Code added after this call would run even then.
        check();
    }

    void objectWithoutInterfaceGivesNullResult()
    {
        QPointer<QObject> plain = new QObject;
        {
            // The plain QObject does not implement ZanConfig, so the call gives the null result.
            // The inner scope ends the delegate's life while the QPointer stays to observe it.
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
        // Keeping the returned reference is what holds the first object alive after the swap. Once
        // previous is reset, nothing else owns it and it is deleted.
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
        // Waits until the call is inside toJson0. Replacing earlier could let the call start on
        // the new object, and the test would prove nothing.
        QVERIFY(blocking->entered.tryAcquire(1, TestTimeout));

        // The returned reference is dropped at the end of this statement, which leaves the running
        // call as the only owner. The raw blocking pointer stays usable only until that call is
        // released.
        delegate.replace(QSharedPointer<ZanReference>::create(QSharedPointer<QObject>(new ZanDefaultConfig)));
        QVERIFY(watched); // still held by the running call
        blocking->release.release();
        // The thread must have finished before result is read, since it is written there without a
        // lock.
        QVERIFY(caller->wait(TestTimeout));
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
                    // The settings in use all contain "v", so an empty result would mean that a
                    // call found no object in the middle of a swap.
                    if (!json.contains(QStringLiteral("v")))
                        ++bad;
                }
            }));
            callers.last()->start();
        }
        for (int v = 1; v <= 2000; ++v)
            delegate.replace(QSharedPointer<ZanReference>::create(
                QSharedPointer<QObject>(new ZanDefaultConfig(object("v", v)))));
        // Must be set before the waits below, because the callers loop until they see it.
        stop = true;
        for (QThread* t : callers) {
            QVERIFY(t->wait(TestTimeout));
            delete t;
        }
        QCOMPARE(bad.load(), 0);
        QCOMPARE(ZanConfig::toJson(&delegate), object("v", 2000));
    }

    // Many callers against a storm of replaces: every call reaches a live object of a version
    // that was current at some time during the call, and every replaced object is released.
    // Costs about 0.2 s on 2 cores.
    void callsDuringReplaceStorm()
    {
        TrackedConfig::deadCalls = 0;
        // Counts are compared with this baseline, so instances that exist before the test do not
        // matter.
        const int liveBefore = TrackedConfig::live;
        {
            ZanConfigDelegate delegate(new TrackedConfig(0));
            std::atomic<int> published{0};
            std::atomic<int> bad{0};
            QList<QThread*> threads;
            for (int i = 0; i < 6; ++i) {
                threads.append(QThread::create([&] {
                    for (int call = 0; call < 20000; ++call) {
                        // Read before the call to give the lower bound: an object older than this
                        // was already replaced when the call began.
                        const int before = published.load();
                        const int version = ZanConfig::toJson(&delegate).value(QStringLiteral("v")).toInt(-1);
                        // The writer replaces first and publishes afterwards, so a call may be one
                        // version ahead: with 5 published and 6 just installed, 6 is accepted and
                        // 7 is not. A missing key reads as -1, which is below any published
                        // version and counts as bad.
                        if (version < before || version > published.load() + 1)
                            ++bad;
                    }
                }));
            }
            threads.append(QThread::create([&] {
                for (int v = 1; v <= 3000; ++v) {
                    delegate.replace(referenceTo(new TrackedConfig(v)));
                    // Publishing before the replace would let a caller read v, still get v - 1 and
                    // be counted as bad.
                    published = v;
                }
            }));
            for (QThread* t : threads)
                t->start();
            for (QThread* t : threads) {
                QVERIFY(t->wait(60000));
                delete t;
            }
            QCOMPARE(bad.load(), 0);
            QCOMPARE(TrackedConfig::deadCalls.load(), 0);
            // Only the current object is left.
            QCOMPARE(TrackedConfig::live.load(), liveBefore + 1);
            QCOMPARE(ZanConfig::toJson(&delegate), object("v", 3000));
        }
        // The delegate went with the scope, and the object of version 3000 with it.
        QCOMPARE(TrackedConfig::live.load(), liveBefore);
    }

    // Threads that end hand their hazard-pointer blocks to the threads that start after them:
    // waves of short-lived callers against a storm of replaces must each get a block of their
    // own (a block given to two live threads lets one's reads go unprotected) and find it
    // emptied (a stale hazard pointer from its last thread).
    void shortLivedCallersDuringReplaces()
    {
        TrackedConfig::deadCalls = 0;
        const int liveBefore = TrackedConfig::live;
        {
            ZanConfigDelegate delegate(new TrackedConfig(0));
            std::atomic<bool> stop{false};
            std::atomic<int> bad{0};
            QScopedPointer<QThread> replacer(QThread::create([&] {
                for (int v = 1; !stop; ++v)
                    delegate.replace(referenceTo(new TrackedConfig(v)));
            }));
            replacer->start();
            for (int wave = 0; wave < 30; ++wave) {
                QList<QThread*> callers;
                for (int i = 0; i < 4; ++i) {
                    callers.append(QThread::create([&] {
                        for (int call = 0; call < 200; ++call) {
                            if (ZanConfig::toJson(&delegate).value(QStringLiteral("v")).toInt(-1) < 0)
                                ++bad;
                        }
                    }));
                    callers.last()->start();
                }
                for (QThread* t : callers) {
                    QVERIFY(t->wait(TestTimeout));
                    delete t;
                }
            }
            stop = true;
            QVERIFY(replacer->wait(TestTimeout));
            QCOMPARE(bad.load(), 0);
            QCOMPARE(TrackedConfig::deadCalls.load(), 0);
            QCOMPARE(TrackedConfig::live.load(), liveBefore + 1);
        }
        QCOMPARE(TrackedConfig::live.load(), liveBefore);
    }

    // A delegate made in the storage of a destroyed one reaches its own object, on the thread
    // that called the old one and on a new thread: nothing of a delegate may be found by its
    // address, which the next one shares.
    void delegateAtAnEarlierOnesAddress()
    {
        alignas(ZanConfigDelegate) unsigned char storage[sizeof(ZanConfigDelegate)];
        QScopedPointer<QThread> caller;
        for (int v = 1; v <= 3; ++v) {
            auto delegate = new (storage) ZanConfigDelegate(new ZanDefaultConfig(object("v", v)));
            QCOMPARE(ZanConfig::toJson(delegate), object("v", v));
            QJsonObject seen;
            caller.reset(QThread::create([&] { seen = ZanConfig::toJson(delegate); }));
            caller->start();
            QVERIFY(caller->wait(TestTimeout));
            QCOMPARE(seen, object("v", v));
            delegate->~ZanConfigDelegate();
        }
    }

    void releasedWhenLastRunningCallReturns_data()
    {
        QTest::addColumn<int>("running");
        QTest::newRow("one running call") << 1;
        QTest::newRow("three running calls") << 3;
    }

    // A replaced object lives exactly as long as the calls already running on it: not kept
    // by a thread that called it before and is still alive, released as soon as the last
    // running call returns, on that call's thread.
    void releasedWhenLastRunningCallReturns()
    {
        QFETCH(int, running);
        auto blocking = new BlockingConfig;
        QPointer<BlockingConfig> watched = blocking;
        ZanConfigDelegate delegate(blocking);

        // A thread that called the old object once and then waits, alive, until the end.
        QSemaphore bystanderCalled, bystanderEnd;
        QThread* bystander = QThread::create([&] {
            ZanConfig::toJson(&delegate);
            bystanderCalled.release();
            bystanderEnd.acquire();
            // By now the delegate has been redirected, so this call reaches the new object and
            // does not block. On the old one it would wait for a permit that nobody gives.
            ZanConfig::toJson(&delegate);
        });
        bystander->start();
        // Also takes the bystander's permit, so that the later wait on entered counts only the new
        // callers.
        QVERIFY(blocking->entered.tryAcquire(1, TestTimeout));
        blocking->release.release();
        QVERIFY(bystanderCalled.tryAcquire(1, TestTimeout));

        QSemaphore returned;
        QList<QThread*> callers;
        for (int i = 0; i < running; ++i) {
            callers.append(QThread::create([&] {
                ZanConfig::toJson(&delegate);
                returned.release();
            }));
            callers.last()->start();
        }
        // All callers have to be inside before the replace, or a late one would go to the new
        // object and never take its permit.
        QVERIFY(blocking->entered.tryAcquire(running, TestTimeout));
        delegate.replace(referenceTo(new ZanDefaultConfig(object("v", 2))));
        QCOMPARE(ZanConfig::toJson(&delegate), object("v", 2));
        // With three callers, the object is found alive before each of the three releases.
        // returned is signalled only after toJson has come back, so once the third signal arrives
        // no call holds the object.
        for (int i = 0; i < running; ++i) {
            QVERIFY(watched);
            blocking->release.release();
            QVERIFY(returned.tryAcquire(1, TestTimeout));
        }
        // The bystander thread is still alive at this point, waiting on bystanderEnd, so its
        // earlier call has left no hold on the object.
        QVERIFY(!watched);

        bystanderEnd.release();
        for (QThread* t : callers + QList<QThread*>{bystander}) {
            QVERIFY(t->wait(TestTimeout));
            delete t;
        }
    }

    // A service calling back through its own delegate, deeper than a thread has hazard
    // pointers, and replacing itself at the bottom: every level finishes on it, and it is
    // released when the outermost call returns.
    void nestedCallsReplacingTheirService()
    {
        auto nesting = new NestingConfig;
        QPointer<NestingConfig> watched = nesting;
        ZanConfigDelegate delegate(nesting);
        nesting->delegate = &delegate;
        // Gives 41 nested calls: the innermost returns 0 and each of the 40 above it adds 1.
        nesting->remaining = 40;
        QCOMPARE(ZanConfig::toJson(&delegate), object("depth", 40));
        QVERIFY(!watched);
        QCOMPARE(ZanConfig::toJson(&delegate), object("v", 2));
    }

    // Where the Linux code is built, replacing a service makes every running thread pass a
    // fence through the kernel, for which the library registers the process as it loads; the
    // portable fallback (and the race detector's build, which cannot see that fence) must not,
    // and calls fence on their own. The registration is the process's, so the test sees it.
    void retirementFenceOfThisBuild()
    {
#if defined(__linux__)
        const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
            QSKIP("the kernel has no expedited membarrier");
        const bool registered = syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
        QCOMPARE(registered, bool(ZAN_EXPECT_PROCESS_FENCE));
#else
        QSKIP("only Linux has a fence the library could register for");
#endif
    }

    void metacastAnswersInterfaceNames()
    {
        ZanDefaultConfig config;
        void* byName = config.qt_metacast("ZanConfig");
        void* byIdentifier = config.qt_metacast("zanbase::ZanConfig");
        QVERIFY(byName);
        QCOMPARE(byName, byIdentifier);
        // The inner cast moves to the ZanConfig part before the address is compared. Since that is
        // a second base class, its address differs from that of the whole object, as the next
        // check confirms.
        QCOMPARE(byName, static_cast<void*>(static_cast<ZanConfig*>(&config)));
        QVERIFY(byName != static_cast<void*>(&config));
        QCOMPARE(config.qt_metacast("ZanDefaultConfig"), static_cast<void*>(&config));
        QCOMPARE(config.qt_metacast("ZanLogger"), nullptr);
    }
};

QTEST_GUILESS_MAIN(tst_ZanDelegate)
#include "tst_zandelegate.moc"
