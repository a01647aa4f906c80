// SPDX-License-Identifier: MIT
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>

#include <QPointer>
#include <QScopeGuard>
#include <QScopedPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

namespace {

// Checks that the default pool sets hand out one shared pool per exact name, also when many
// threads ask at once, and that both sets work as services created by type name and injected into
// a client. Lookups go through the static find() of the set interfaces, and equal pointers prove
// that two lookups reached the same pool. Where a pool's limit matters, blocking jobs fill it:
// each releases `running`, then waits for `go`, so the pool can be inspected while full.
class BlockingJob : public ZanJob
{
public:
    BlockingJob(QSemaphore* running, QSemaphore* go)
        : running(running)
        , go(go)
    {}
    void run() override
    {
        running->release();
        go->tryAcquire(1, TestTimeout);
    }

private:
    // Neither semaphore is owned. Both must outlive the job's run.
    QSemaphore* running;
    QSemaphore* go;
};

} // namespace

class tst_ZanPoolSets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadPoolsByExactName()
    {
        // find() accepts a null set and answers with a null pool, so a caller without a set needs
        // no check of its own before the call.
        QVERIFY(ZanThreadPoolSet::find(nullptr, QStringLiteral("a")).isNull());
        QVERIFY(ZanJobPoolSet::find(nullptr, QStringLiteral("a"), 1, 0).isNull());

        ZanDefaultThreadPoolSet set;
        const auto pool = ZanThreadPoolSet::find(&set, QStringLiteral("Pool-A"));
        QVERIFY(pool);
        QCOMPARE(ZanThreadPoolSet::find(&set, QStringLiteral("Pool-A")), pool);
        const auto otherCase = ZanThreadPoolSet::find(&set, QStringLiteral("pool-a"));
        QVERIFY(otherCase);
        QVERIFY(otherCase != pool);
        // A null name is a valid key with a pool of its own, and asking again returns that same
        // pool.
        const auto unnamed = ZanThreadPoolSet::find(&set, QString());
        QVERIFY(unnamed);
        QVERIFY(unnamed != pool && unnamed != otherCase);
        QCOMPARE(ZanThreadPoolSet::find(&set, QString()), unnamed);
    }
    void jobPoolKeepsItsFirstLimits()
    {
        ZanDefaultJobPoolSet set;
        const auto pool = ZanJobPoolSet::find(&set, QStringLiteral("jobs"), 4, 0);
        QVERIFY(pool);
        // The name alone selects the pool: the limits 8 and 100 of this second call are ignored
        // because "jobs" already exists.
        QCOMPARE(ZanJobPoolSet::find(&set, QStringLiteral("jobs"), 8, 100), pool);
        QVERIFY(ZanJobPoolSet::find(&set, QStringLiteral("Jobs"), 8, 100) != pool);

        QSemaphore running, go;
        for (int i = 0; i < 4; ++i)
            pool->start(QSharedPointer<BlockingJob>::create(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(4, TestTimeout));
        QCOMPARE(static_cast<unsigned long long>(*pool), 4ULL);
        // Four jobs run and a fifth is refused, so the limit is still the first call's 4. With 8
        // this start would succeed.
        QVERIFY(!pool->tryStart(QSharedPointer<BlockingJob>::create(&running, &go)));
        // Four permits are enough, because the refused job was not queued and will not come to its
        // gate.
        go.release(4);
        QVERIFY(pool->waitAll(TestTimeout, false));
    }
    void concurrentFindOfNewNameGivesOnePool_data()
    {
        QTest::addColumn<bool>("jobPools");
        QTest::newRow("thread pools") << false;
        QTest::newRow("job pools") << true;
    }
    void concurrentFindOfNewNameGivesOnePool()
    {
        QFETCH(bool, jobPools);
        const int askers = 16;
        ZanDefaultThreadPoolSet threadSet;
        ZanDefaultJobPoolSet jobSet;
        QSemaphore ready, go;
        // Untyped addresses let both kinds of pool share the comparison below. The vectors get
        // their full size up front and each thread writes only its own index.
        QVector<void*> found(askers, nullptr);
        // Each asker keeps its pool until all are compared, so no address can be reused.
        QVector<QSharedPointer<ZanThreadPool>> heldThreadPools(askers);
        QVector<QSharedPointer<ZanJobPool>> heldJobPools(askers);
        QList<QThread*> threads;
        for (int i = 0; i < askers; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The rest is shared by reference.
            threads.append(QThread::create([&, i] {
                ready.release();
                go.tryAcquire(1, TestTimeout);
                if (jobPools) {
                    const auto pool = ZanJobPoolSet::find(&jobSet, QStringLiteral("shared"), 2, 0);
                    found[i] = pool.data();
                    heldJobPools[i] = pool;
                } else {
                    const auto pool = ZanThreadPoolSet::find(&threadSet, QStringLiteral("shared"));
                    found[i] = pool.data();
                    heldThreadPools[i] = pool;
                }
            }));
            threads.last()->start();
        }
        // A failing QVERIFY returns from the test at once. The guard is declared last and so runs
        // first, waiting for the threads and deleting them before the semaphores, sets and vectors
        // they refer to are destroyed.
        auto cleanup = qScopeGuard([&] {
            for (QThread* thread : qAsConst(threads))
                thread->wait(TestTimeout);
            qDeleteAll(threads);
        });
        // Waiting for 16 reports before opening the gate lets the lookups of the new name collide,
        // which is the case under test.
        QVERIFY(ready.tryAcquire(askers, TestTimeout));
        go.release(askers);
        for (QThread* thread : qAsConst(threads))
            QVERIFY(thread->wait(TestTimeout));

        // Checked before the comparison, since sixteen null pointers would also be equal to each
        // other.
        QVERIFY(found.first());
        for (void* pool : qAsConst(found))
            QCOMPARE(pool, found.first());
        // A later lookup must give the same address too: the set kept the pool it handed out and
        // did not replace it.
        if (jobPools)
            QCOMPARE(ZanJobPoolSet::find(&jobSet, QStringLiteral("shared"), 2, 0).data(), found.first());
        else
            QCOMPARE(ZanThreadPoolSet::find(&threadSet, QStringLiteral("shared")).data(), found.first());
    }
    void servicesWiredThroughEmitter()
    {
        Wiring wiring;
        QObject* threadService = wiring.make(ZanDefaultThreadPoolSet::TypeName);
        QObject* jobService = wiring.make(ZanDefaultJobPoolSet::TypeName);
        QVERIFY(qobject_cast<ZanDefaultThreadPoolSet*>(threadService));
        QVERIFY(qobject_cast<ZanDefaultJobPoolSet*>(jobService));
        QVERIFY(!threadService->property("zanEmitter").value<ZanEmitter*>());
        // The short and the qualified interface name must lead to the same pointer.
        QCOMPARE(threadService->qt_metacast("ZanThreadPoolSet"),
                 threadService->qt_metacast("zanbase::ZanThreadPoolSet"));
        // The interface lies at another address than the QObject itself, so getting from one to
        // the other takes a real cast and not a reinterpreted pointer.
        QVERIFY(threadService->qt_metacast("ZanThreadPoolSet") != static_cast<void*>(threadService));

        ServiceClient& user = wiring.client;
        QCOMPARE(wiring.inject(), &user);
        QVERIFY(user.poolSet);
        QVERIFY(user.jobPoolSet);
        // The injected delegates reach the services created by name.
        const auto threadPool =
            ZanThreadPoolSet::find(user.poolSet, QStringLiteral("Pool-ZanSchedulerThread"));
        QVERIFY(threadPool);
        // One lookup goes through the injected pointer, the other through the service itself.
        // Getting the same pool from both proves that one set stands behind them.
        QCOMPARE(ZanThreadPoolSet::find(qobject_cast<ZanThreadPoolSet*>(threadService),
                                        QStringLiteral("Pool-ZanSchedulerThread")),
                 threadPool);
        const auto jobPool = ZanJobPoolSet::find(user.jobPoolSet, QStringLiteral("jobs"), 1, 0);
        QVERIFY(jobPool);
        // Asks with a limit of 3 where the pool was made with 1, and still gets the existing pool.
        QCOMPARE(ZanJobPoolSet::find(qobject_cast<ZanJobPoolSet*>(jobService), QStringLiteral("jobs"), 3, 0),
                 jobPool);

        // A thread pool from the service runs threads as usual.
        QSemaphore ran;
        // The QPointer turns null when the thread object is deleted. The test does not delete it,
        // so the last check shows that handing it to the pool leads to its deletion. That check
        // keeps processing events while it waits, which a deferred deletion needs.
        QPointer<QThread> thread = QThread::create([&] { ran.release(); });
        QVERIFY(threadPool->poolAndStart(thread, QThread::NormalPriority));
        QVERIFY(ran.tryAcquire(1, TestTimeout));
        QVERIFY(threadPool->waitAll(TestTimeout));
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), TestTimeout);
    }
};

QTEST_GUILESS_MAIN(tst_ZanPoolSets)
#include "tst_zanpoolsets.moc"
