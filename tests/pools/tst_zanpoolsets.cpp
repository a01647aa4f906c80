// SPDX-License-Identifier: MIT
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

const int Timeout = 10000;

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
        go->tryAcquire(1, Timeout);
    }

private:
    QSemaphore* running;
    QSemaphore* go;
};

} // namespace

// An object that receives both pool-set services by injection.
class PoolUser : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanThreadPoolSet* zanPoolSet MEMBER threadPools)
    Q_PROPERTY(ZanJobPoolSet* zanJobPoolSet MEMBER jobPools)

public:
    ZanThreadPoolSet* threadPools = nullptr;
    ZanJobPoolSet* jobPools = nullptr;
};

class tst_ZanPoolSets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadPoolsByExactName()
    {
        QVERIFY(ZanThreadPoolSet::find(nullptr, QStringLiteral("a")).isNull());
        QVERIFY(ZanJobPoolSet::find(nullptr, QStringLiteral("a"), 1, 0).isNull());

        ZanDefaultThreadPoolSet set;
        const auto pool = ZanThreadPoolSet::find(&set, QStringLiteral("Pool-A"));
        QVERIFY(pool);
        QCOMPARE(ZanThreadPoolSet::find(&set, QStringLiteral("Pool-A")), pool);
        const auto otherCase = ZanThreadPoolSet::find(&set, QStringLiteral("pool-a"));
        QVERIFY(otherCase);
        QVERIFY(otherCase != pool);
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
        QCOMPARE(ZanJobPoolSet::find(&set, QStringLiteral("jobs"), 8, 100), pool);
        QVERIFY(ZanJobPoolSet::find(&set, QStringLiteral("Jobs"), 8, 100) != pool);

        QSemaphore running, go;
        for (int i = 0; i < 4; ++i)
            pool->start(QSharedPointer<BlockingJob>::create(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(4, Timeout));
        QCOMPARE(static_cast<unsigned long long>(*pool), 4ULL);
        QVERIFY(!pool->tryStart(QSharedPointer<BlockingJob>::create(&running, &go)));
        go.release(4);
        QVERIFY(pool->waitAll(Timeout, false));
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
        QVector<void*> found(askers, nullptr);
        // Each asker keeps its pool until all are compared, so no address can be reused.
        QVector<QSharedPointer<ZanThreadPool>> heldThreadPools(askers);
        QVector<QSharedPointer<ZanJobPool>> heldJobPools(askers);
        QList<QThread*> threads;
        for (int i = 0; i < askers; ++i) {
            threads.append(QThread::create([&, i] {
                ready.release();
                go.tryAcquire(1, Timeout);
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
        auto cleanup = qScopeGuard([&] {
            for (QThread* thread : qAsConst(threads))
                thread->wait(Timeout);
            qDeleteAll(threads);
        });
        QVERIFY(ready.tryAcquire(askers, Timeout));
        go.release(askers);
        for (QThread* thread : qAsConst(threads))
            QVERIFY(thread->wait(Timeout));

        QVERIFY(found.first());
        for (void* pool : qAsConst(found))
            QCOMPARE(pool, found.first());
        if (jobPools)
            QCOMPARE(ZanJobPoolSet::find(&jobSet, QStringLiteral("shared"), 2, 0).data(), found.first());
        else
            QCOMPARE(ZanThreadPoolSet::find(&threadSet, QStringLiteral("shared")).data(), found.first());
    }
    void servicesWiredThroughEmitter()
    {
        auto emitter = QSharedPointer<ZanDefaultEmitter>::create();
        emitter->install(emitter);
        auto shutdown = qScopeGuard([&] { emitter->shutdown(); });

        QObject* threadService = ZanEmitter::zanemit(emitter.data(), ZanDefaultThreadPoolSet::TypeName);
        QObject* jobService = ZanEmitter::zanemit(emitter.data(), ZanDefaultJobPoolSet::TypeName);
        QVERIFY(qobject_cast<ZanDefaultThreadPoolSet*>(threadService));
        QVERIFY(qobject_cast<ZanDefaultJobPoolSet*>(jobService));
        QVERIFY(!threadService->property("zanEmitter").value<ZanEmitter*>());
        QCOMPARE(threadService->qt_metacast("ZanThreadPoolSet"),
                 threadService->qt_metacast("zanbase::ZanThreadPoolSet"));
        QVERIFY(threadService->qt_metacast("ZanThreadPoolSet") != static_cast<void*>(threadService));

        PoolUser user;
        QCOMPARE(ZanEmitter::inject(emitter.data(), &user), &user);
        QVERIFY(user.threadPools);
        QVERIFY(user.jobPools);
        // The injected delegates reach the services created by name.
        const auto threadPool =
            ZanThreadPoolSet::find(user.threadPools, QStringLiteral("Pool-ZanSchedulerThread"));
        QVERIFY(threadPool);
        QCOMPARE(ZanThreadPoolSet::find(qobject_cast<ZanThreadPoolSet*>(threadService),
                                        QStringLiteral("Pool-ZanSchedulerThread")),
                 threadPool);
        const auto jobPool = ZanJobPoolSet::find(user.jobPools, QStringLiteral("jobs"), 1, 0);
        QVERIFY(jobPool);
        QCOMPARE(ZanJobPoolSet::find(qobject_cast<ZanJobPoolSet*>(jobService), QStringLiteral("jobs"), 3, 0),
                 jobPool);

        // A thread pool from the service runs threads as usual.
        QSemaphore ran;
        QPointer<QThread> thread = QThread::create([&] { ran.release(); });
        QVERIFY(threadPool->poolAndStart(thread, QThread::NormalPriority));
        QVERIFY(ran.tryAcquire(1, Timeout));
        QVERIFY(threadPool->waitAll(Timeout));
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), Timeout);
    }
};

QTEST_GUILESS_MAIN(tst_ZanPoolSets)
#include "tst_zanpoolsets.moc"
