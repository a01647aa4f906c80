// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/threadlimit.h"
#include "support/timeout.h"

#include <zanbase/ZanThreadPool.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSemaphore>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// A thread running a given body.
class Worker : public QThread
{
public:
    explicit Worker(std::function<void(Worker*)> body)
        : body(std::move(body))
    {}
    void run() override { body(this); }

private:
    std::function<void(Worker*)> body;
};

// A worker that reports it is running and ends when `go` is released.
Worker* gatedWorker(QSemaphore* running, QSemaphore* go)
{
    return new Worker([running, go](Worker*) {
        running->release();
        go->acquire();
    });
}

// A thread that sleeps for an hour unless terminated. Termination unwinds its frames
// without telling AddressSanitizer, which would leave their stack poisoning behind for the
// clean-up code that runs next on that stack; so this frame is not instrumented, and it
// calls only Qt directly.
class Sleeper : public QThread
{
public:
    explicit Sleeper(QSemaphore* sleeping)
        : sleeping(sleeping)
    {}
#if defined(__SANITIZE_ADDRESS__)
    __attribute__((no_sanitize_address))
#endif
    void
    run() override
    {
        sleeping->release();
        QThread::sleep(3600);
    }

private:
    QSemaphore* sleeping;
};

struct Walk
{
    QThread* ending = nullptr;
    QSemaphore* go = nullptr;
    QSemaphore* inFinished = nullptr;
    QList<QThread*> seen;
    bool reachedFinished = false;
    bool endedDuringWalk = true;
};

} // namespace

class tst_ZanThreadPool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void poolsAndDeletesFinishedThread_data()
    {
        QTest::addColumn<bool>("startFirst");
        QTest::newRow("new thread is started") << false;
        QTest::newRow("running thread is adopted") << true;
    }
    void poolsAndDeletesFinishedThread()
    {
        QFETCH(bool, startFirst);
        ZanThreadPool pool;
        QSemaphore running, go;
        QAtomicInt runs;
        QPointer<QThread> thread = new Worker([&](Worker*) {
            runs.ref();
            running.release();
            go.acquire();
        });
        if (startFirst) {
            thread->start();
            QVERIFY(running.tryAcquire(1, TestTimeout));
        }

        QVERIFY(pool.poolAndStart(thread, QThread::LowPriority));
        if (!startFirst)
            QVERIFY(running.tryAcquire(1, TestTimeout));
        QCOMPARE(pool.printd().size(), 1);
        QVERIFY(!pool.waitAll(0));

        go.release();
        QVERIFY(pool.waitAll(TestTimeout));
        QCOMPARE(pool.printd().size(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), TestTimeout);
        QCOMPARE(runs.loadRelaxed(), 1);
    }
    void refusesNullAndFinishedThreads()
    {
        ZanThreadPool pool;
        QVERIFY(!pool.poolAndStart(nullptr, QThread::NormalPriority));

        QScopedPointer<Worker> finished(new Worker([](Worker*) {}));
        finished->start();
        QVERIFY(finished->wait(TestTimeout));
        QPointer<QThread> watch = finished.data();
        QVERIFY(!pool.poolAndStart(finished.data(), QThread::NormalPriority));
        QVERIFY(pool.printd().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!watch.isNull()); // still the caller's: not deleted by the pool
        QVERIFY(pool.waitAll(0));
    }
    // Regression: a thread the system would not create (a process limit reached) stayed in
    // the table, neither running nor finished, and every later wait ran out its whole time.
    void threadThatCannotStartIsRefused()
    {
        MessageCapture capture;
        ZanThreadPool pool;
        QSemaphore running, go;
        QPointer<QThread> thread = gatedWorker(&running, &go);
        thread->setObjectName(QStringLiteral("Doomed"));
        bool pooled = true;
        {
            NoThreadStarts limit;
            QVERIFY(limit.isActive());
            pooled = pool.poolAndStart(thread, QThread::NormalPriority);
        }
        QVERIFY(!pooled);
        QVERIFY(pool.printd().isEmpty());
        QVERIFY(pool.waitAll(0));
        QCOMPARE(
            capture.texts().filter(QStringLiteral("zanbase: the thread Doomed could not be started")).size(),
            1);
        // Still the caller's, and the pool takes it once the system can start it.
        QVERIFY(thread);
        QVERIFY(pool.poolAndStart(thread, QThread::NormalPriority));
        QVERIFY(running.tryAcquire(1, TestTimeout));
        go.release();
        QVERIFY(pool.waitAll(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), TestTimeout);
    }
    void waitAllTimeLimit()
    {
        ZanThreadPool pool;
        QVERIFY(pool.waitAll(0));
        QVERIFY(pool.interruptAndWaitAll(0));
        QVERIFY(pool.terminateAndWaitAll(0));

        QSemaphore running, go;
        QVERIFY(pool.poolAndStart(gatedWorker(&running, &go), QThread::NormalPriority));
        QVERIFY(running.tryAcquire(1, TestTimeout));
        QVERIFY(!pool.waitAll(0));
        go.release();
        QVERIFY(pool.waitAll(TestTimeout));
        QVERIFY(pool.waitAll(0));
    }
    void interruptsPolledThreads()
    {
        ZanThreadPool pool;
        QSemaphore running;
        auto poller = [&](Worker* self) {
            running.release();
            while (!self->isInterruptionRequested())
                QThread::msleep(1);
        };
        QPointer<QThread> first = new Worker(poller);
        QPointer<QThread> second = new Worker(poller);
        QPointer<QThread> third = new Worker(poller);
        QVERIFY(pool.poolAndStart(first, QThread::NormalPriority));
        QVERIFY(pool.poolAndStart(second, QThread::NormalPriority));
        QVERIFY(pool.poolAndStart(third, QThread::NormalPriority));
        QVERIFY(running.tryAcquire(3, TestTimeout));

        QVERIFY(pool.interruptAndWait(first, TestTimeout));
        QCOMPARE(pool.printd().size(), 2);
        QVERIFY(pool.interruptAndWaitAll(TestTimeout));
        QVERIFY(pool.printd().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull() && second.isNull() && third.isNull(), TestTimeout);
    }
    void interruptLeavesUnpooledThreadsAlone()
    {
        ZanThreadPool pool;
        QVERIFY(!pool.interruptAndWait(nullptr, 0));
        QVERIFY(!pool.terminateAndWait(nullptr, 0));

        Worker idle([](Worker*) {});
        QVERIFY(pool.interruptAndWait(&idle, 0)); // not running: nothing to wait for
        QVERIFY(pool.terminateAndWait(&idle, 0));

        QSemaphore running, go;
        QScopedPointer<Worker> unpooled(gatedWorker(&running, &go));
        unpooled->start();
        QVERIFY(running.tryAcquire(1, TestTimeout));
        QVERIFY(!pool.interruptAndWait(unpooled.data(), TestTimeout));
        QVERIFY(!unpooled->isInterruptionRequested());
        QVERIFY(!pool.terminateAndWait(unpooled.data(), TestTimeout));
        QVERIFY(unpooled->isRunning());
        go.release();
        QVERIFY(unpooled->wait(TestTimeout));
    }
    void terminatesThreadsBlockedInSleep()
    {
        ZanThreadPool pool;
        QSemaphore sleeping;
        QPointer<QThread> first = new Sleeper(&sleeping);
        QPointer<QThread> second = new Sleeper(&sleeping);
        QPointer<QThread> third = new Sleeper(&sleeping);
        QVERIFY(pool.poolAndStart(first, QThread::NormalPriority));
        QVERIFY(pool.poolAndStart(second, QThread::NormalPriority));
        QVERIFY(pool.poolAndStart(third, QThread::NormalPriority));
        QVERIFY(sleeping.tryAcquire(3, TestTimeout));

        // A terminated thread still runs finishedSlot (in itself, as it is cancelled), so it
        // leaves the pool and is deleted like any other.
        QVERIFY(pool.terminateAndWait(first, TestTimeout));
        QCOMPARE(pool.printd().size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), TestTimeout);

        QVERIFY(pool.terminateAndWaitAll(TestTimeout));
        QVERIFY(pool.waitAll(0));
        QTRY_VERIFY_WITH_TIMEOUT(second.isNull() && third.isNull(), TestTimeout);
    }
    // Regression: a terminate() that reached a pooled thread just as it was ending normally
    // took effect inside finishedSlot, at the wake-up write of deleteLater(), and the unwinding
    // out of Qt's thread clean-up aborted the process.
    void terminateWhileThreadEndsNormally()
    {
        ZanThreadPool pool;
        QSemaphore ending, proceed;
        QPointer<QThread> thread = new Worker([](Worker*) {});
        // Connected before the pool's slot, so it runs first, in the ending thread.
        connect(
            thread, &QThread::finished, thread,
            [&] {
                ending.release();
                proceed.tryAcquire(1, TestTimeout);
            },
            Qt::DirectConnection);
        QVERIFY(pool.poolAndStart(thread, QThread::NormalPriority));
        QVERIFY(ending.tryAcquire(1, TestTimeout));
        thread->terminate();
        proceed.release();
        QVERIFY(pool.waitAll(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), TestTimeout);
    }
    void threadFinishingDuringListAllIsRemovedAfterTheWalk()
    {
        ZanThreadPool pool;
        QSemaphore running, goEnding, goOther, inFinished;
        QPointer<QThread> ending = gatedWorker(&running, &goEnding);
        QPointer<QThread> other = gatedWorker(&running, &goOther);
        connect(
            ending, &QThread::finished, ending, [&] { inFinished.release(); }, Qt::DirectConnection);
        QVERIFY(pool.poolAndStart(ending, QThread::NormalPriority));
        QVERIFY(pool.poolAndStart(other, QThread::NormalPriority));
        QVERIFY(running.tryAcquire(2, TestTimeout));

        Walk walk;
        walk.ending = ending;
        walk.go = &goEnding;
        walk.inFinished = &inFinished;
        pool.listAll(
            [](QThread* thread, void* data) {
                Walk* walk = static_cast<Walk*>(data);
                if (walk->seen.isEmpty()) {
                    // Let one thread end while the walk holds the pool: it gets as far as its
                    // finished() signal and then has to wait for the walk.
                    walk->go->release();
                    walk->reachedFinished = walk->inFinished->tryAcquire(1, TestTimeout);
                    walk->endedDuringWalk = walk->ending->wait(200);
                }
                walk->seen.append(thread);
            },
            &walk);

        QVERIFY(walk.reachedFinished);
        QVERIFY(!walk.endedDuringWalk);
        QCOMPARE(walk.seen.size(), 2);
        QVERIFY(walk.seen.contains(ending.data()));
        QVERIFY(walk.seen.contains(other.data()));

        QTRY_COMPARE_WITH_TIMEOUT(pool.printd().size(), 1, TestTimeout);
        goOther.release();
        QVERIFY(pool.waitAll(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(ending.isNull() && other.isNull(), TestTimeout);

        pool.listAll(nullptr, nullptr); // a null callback does nothing
    }
    void printd_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unnamed thread") << QString();
        QTest::newRow("named thread") << QStringLiteral("Activity-1");
    }
    void printd()
    {
        QFETCH(QString, name);
        ZanThreadPool pool;
        QVERIFY(pool.printd().isEmpty());

        QSemaphore running, go;
        QThread* thread = gatedWorker(&running, &go);
        thread->setObjectName(name);
        QVERIFY(pool.poolAndStart(thread, QThread::NormalPriority));
        QVERIFY(running.tryAcquire(1, TestTimeout));

        const QJsonArray array = pool.printd();
        QCOMPARE(array.size(), 1);
        const QJsonObject object = array.at(0).toObject();
        const QString address = object.value(QLatin1String("Thread")).toString();
        QCOMPARE(address, QString::number(reinterpret_cast<quintptr>(thread), 16));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(address).hasMatch());
        if (name.isEmpty()) {
            QCOMPARE(object.keys(), QStringList{QStringLiteral("Thread")});
        } else {
            QCOMPARE(object.size(), 2);
            QCOMPARE(object.value(QLatin1String("Name")).toString(), name);
        }
        go.release();
        QVERIFY(pool.waitAll(TestTimeout));
    }
    void destructorWaitsForThreads()
    {
        QSemaphore running, go, destroying;
        // Made here, so its deletion runs in this thread's event loop.
        QPointer<QThread> pooled = gatedWorker(&running, &go);
        QThread* thread = pooled;
        bool pooledOk = false;
        QScopedPointer<Worker> owner(new Worker([&](Worker*) {
            auto* pool = new ZanThreadPool;
            pooledOk = pool->poolAndStart(thread, QThread::NormalPriority);
            destroying.release();
            delete pool;
        }));
        owner->start();
        QVERIFY(destroying.tryAcquire(1, TestTimeout));
        QVERIFY(running.tryAcquire(1, TestTimeout));
        QVERIFY(!owner->wait(200)); // the destructor blocks while a pooled thread runs
        go.release();
        QVERIFY(owner->wait(TestTimeout));
        QVERIFY(pooledOk);
        QTRY_VERIFY_WITH_TIMEOUT(pooled.isNull(), TestTimeout);
    }
    // Regression: the last finishing thread woke the waiters while it still held the pool's
    // mutex, so a pool destroyed right after its wait destroyed a locked mutex that the finishing
    // thread then unlocked.
    void destroyRightAfterLastThreadEnded()
    {
        QList<QPointer<QThread>> ended;
        QStringList warnings;
        {
            const MessageCapture capture;
            for (int i = 0; i < 50; ++i) {
                auto* pool = new ZanThreadPool;
                QThread* thread = new Worker([](Worker*) {});
                ended.append(thread);
                QVERIFY(pool->poolAndStart(thread, QThread::NormalPriority));
                delete pool;
            }
            for (const MessageCapture::Message& message : capture.messages()) {
                if (message.type != QtDebugMsg && message.type != QtInfoMsg)
                    warnings.append(message.text);
            }
        }
        QCOMPARE(warnings, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(ended.cbegin(), ended.cend(), [](const QPointer<QThread>& t) { return t.isNull(); }),
            TestTimeout);
    }
    void waitAllOrAbandon_data()
    {
        QTest::addColumn<int>("blocked");
        QTest::addColumn<QString>("name");
        QTest::newRow("every thread ends in time") << 0 << QStringLiteral("Quick");
        QTest::newRow("a named thread still runs") << 1 << QStringLiteral("Stuck");
        QTest::newRow("an unnamed thread still runs") << 1 << QString();
        QTest::newRow("two threads still run") << 2 << QStringLiteral("Stuck");
    }
    // The bounded wait of an owner that must not wait for ever: threads still running when the
    // time is up leave the pool, which can then be destroyed at once; they delete themselves
    // when they end later.
    void waitAllOrAbandon()
    {
        QFETCH(int, blocked);
        QFETCH(QString, name);
        QScopedPointer<ZanThreadPool> pool(new ZanThreadPool);
        QSemaphore running, go;
        QList<QPointer<QThread>> threads;
        QStringList expected;
        for (int i = 0; i < qMax(blocked, 1); ++i) {
            QThread* thread = gatedWorker(&running, &go);
            thread->setObjectName(name);
            threads.append(thread);
            QVERIFY(pool->poolAndStart(thread, QThread::NormalPriority));
            expected.append(name.isEmpty() ? QString::number(reinterpret_cast<quintptr>(thread), 16) : name);
        }
        QVERIFY(running.tryAcquire(threads.size(), TestTimeout));
        if (blocked == 0)
            go.release(threads.size());

        QStringList abandoned;
        QCOMPARE(pool->waitAllOrAbandon(blocked ? 50 : TestTimeout, &abandoned), blocked == 0);
        std::sort(abandoned.begin(), abandoned.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(abandoned, blocked ? expected : QStringList());
        QVERIFY(pool->printd().isEmpty());
        QVERIFY(pool->waitAll(0));
        // Nothing left to wait for: the destructor returns although the threads still run.
        pool.reset();
        for (const auto& thread : qAsConst(threads)) {
            if (blocked)
                QVERIFY(thread && thread->isRunning());
        }
        go.release(blocked);
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(threads.cbegin(), threads.cend(),
                                             [](const QPointer<QThread>& t) { return t.isNull(); }),
                                 TestTimeout);
    }
};

QTEST_GUILESS_MAIN(tst_ZanThreadPool)
#include "tst_zanthreadpool.moc"
