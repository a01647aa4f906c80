// SPDX-License-Identifier: MIT
#include "support/timeout.h"

#include <zanbase/ZanJobPool.h>

#include "../../src/pools/zanjobpool_p.h"

#include <QScopedPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// A job whose life can be followed from outside: `runs` counts calls of run(), and the optional
// `destroyed` counter, shared by several jobs, counts destructor calls. Tests compare both to tell
// a job that ran from one that was withdrawn, and a single deletion from a double one.
class TestJob : public ZanJob
{
public:
    // Both arguments may be left out. An empty body makes a job that ends at once, and a null
    // `destroyed` switches the deletion count off.
    explicit TestJob(std::function<void()> body = {}, QAtomicInt* destroyed = nullptr)
        : body(std::move(body))
        , destroyed(destroyed)
    {}
    ~TestJob() override
    {
        // Runs in whichever thread drops the last shared pointer, possibly a pool thread, so the
        // counter is atomic and has to outlive the job.
        if (destroyed)
            destroyed->ref();
    }
    void run() override
    {
        runs.ref();
        // Calling an empty std::function throws std::bad_function_call, hence the check.
        if (body)
            body();
    }

    // Atomic because pool threads raise it while the test thread may be reading it.
    QAtomicInt runs;

private:
    std::function<void()> body;
    QAtomicInt* destroyed;
};

// A job that reports it runs and ends when `go` is released (or after the time-out).
QSharedPointer<TestJob> gatedJob(QSemaphore* running, QSemaphore* go, QAtomicInt* destroyed = nullptr)
{
    // The lambda keeps plain pointers, so both semaphores must still exist while the job runs.
    return QSharedPointer<TestJob>::create(
        [running, go] {
            running->release();
            // The result is ignored: the job ends whether or not a permit came, so a missed
            // release costs a delay of TestTimeout instead of a hang.
            go->tryAcquire(1, TestTimeout);
        },
        destroyed);
}

} // namespace

class tst_ZanJobPool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Zero and negative arguments must leave the defaults in place, while positive ones are taken
    // as they are.
    void threadLimit_data()
    {
        QTest::addColumn<int>("maxThreads");
        QTest::addColumn<int>("expiry");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("expectedExpiry");
        const int ideal = QThread::idealThreadCount();
        // Read from a fresh QThreadPool, so the expected value follows the Qt in use instead of a
        // number written here.
        const int defaultExpiry = QThreadPool().expiryTimeout();
        QTest::newRow("defaults") << 0 << 0 << ideal << defaultExpiry;
        QTest::newRow("negative keeps defaults") << -3 << -1 << ideal << defaultExpiry;
        QTest::newRow("two threads, one second") << 2 << 1000 << 2 << 1000;
    }
    void threadLimit()
    {
        QFETCH(int, maxThreads);
        QFETCH(int, expiry);
        QFETCH(int, expected);
        QFETCH(int, expectedExpiry);
        ZanJobPool pool(maxThreads, expiry);
        QCOMPARE(ZanJobPoolAccess::expiry(pool), expectedExpiry);
        QSemaphore running, go;
        // Note the `<=`: this starts one job more than there are threads. With a limit of 2 it
        // starts 3, so two run and the third has to queue.
        for (int i = 0; i <= expected; ++i)
            pool.start(gatedJob(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(expected, TestTimeout));
        // Converted to a number, the pool gives its running jobs: 2 for the two-thread row,
        // although a third job is queued.
        QCOMPARE(static_cast<unsigned long long>(pool), static_cast<unsigned long long>(expected));
        QVERIFY(!pool.tryStart(QSharedPointer<TestJob>::create()));

        // One permit for each started job, including the queued one, which takes its permit when
        // it gets a thread.
        go.release(expected + 1);
        QVERIFY(pool.waitAll(TestTimeout, false));
        // All `expected` + 1 jobs released `running` once and `expected` of those permits were
        // taken above, so one is left over.
        QCOMPARE(running.available(), 1); // the queued job ran as well
        QCOMPARE(static_cast<unsigned long long>(pool), 0ULL);
    }
    void idleWorkersExpire()
    {
        ZanJobPool pool(2, 100);
        QThread* worker = nullptr;
        QSemaphore done;
        pool.start(QSharedPointer<TestJob>::create([&] {
                       // Written before done.release(), so the acquire in the test thread
                       // guarantees that it sees the pointer.
                       worker = QThread::currentThread();
                       done.release();
                   }),
                   false, 0);
        QVERIFY(done.tryAcquire(1, TestTimeout));
        // Not waitAll(): waiting for done also deletes the idle worker threads.
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), TestTimeout);
    }
    void forcedStartBesideLongJob()
    {
        // A single thread, so the long job alone fills the pool and the next plain start would
        // have to wait.
        ZanJobPool pool(1, 0);
        QSemaphore longRunning, longGo, forcedRunning, forcedGo;
        auto longJob = gatedJob(&longRunning, &longGo);
        pool.start(longJob, false, 0);
        QVERIFY(longRunning.tryAcquire(1, TestTimeout));
        QVERIFY(!pool.tryStart(QSharedPointer<TestJob>::create())); // a plain start would queue

        pool.start(gatedJob(&forcedRunning, &forcedGo), true, 0);
        // The long job is still held by `longGo`, so this permit can come only from a second
        // thread added for the forced start.
        QVERIFY(forcedRunning.tryAcquire(1, TestTimeout)); // runs beside the long job
        QCOMPARE(static_cast<unsigned long long>(pool), 2ULL);
        QVERIFY(!pool.tryStart(QSharedPointer<TestJob>::create())); // the maximum grew to 2, no more

        longGo.release();
        forcedGo.release();
        QVERIFY(pool.waitAll(TestTimeout, false));
        // The raised maximum stays: two jobs run at once again.
        QSemaphore running, go;
        pool.start(gatedJob(&running, &go), false, 0);
        pool.start(gatedJob(&running, &go), false, 0);
        // Neither job has been let go yet, so two permits mean that both run together in a pool
        // that was built for one.
        QVERIFY(running.tryAcquire(2, TestTimeout));
        go.release(2);
        QVERIFY(pool.waitAll(TestTimeout, false));
    }
    void concurrentForcedStartsGrowOneStepEach()
    {
        // Four forced starts on a full pool of one must end at a maximum of 5. If two of them
        // worked from the same old maximum, one step would be lost and a job would stay queued.
        const int starters = 4;
        ZanJobPool pool(1, 0);
        QSemaphore running, go, ready, startTogether;
        pool.start(gatedJob(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(1, TestTimeout));

        QList<QThread*> threads;
        for (int i = 0; i < starters; ++i) {
            // The lambda captures the semaphores and the pool by reference, so the threads have to
            // end before this function's locals go.
            threads.append(QThread::create([&] {
                ready.release();
                startTogether.tryAcquire(1, TestTimeout);
                pool.start(gatedJob(&running, &go), true, 0);
            }));
            threads.last()->start();
        }
        // Every starter must have reached its wait before the permits are handed out; otherwise
        // the early ones would be done before the late ones begin, and the starts would not
        // overlap.
        QVERIFY(ready.tryAcquire(starters, TestTimeout));
        startTogether.release(starters);
        QVERIFY(running.tryAcquire(starters, TestTimeout));
        // Deleting a QThread that is still running is a fatal error in Qt, so each one is waited
        // for before qDeleteAll().
        for (QThread* thread : qAsConst(threads))
            QVERIFY(thread->wait(TestTimeout));
        qDeleteAll(threads);

        QCOMPARE(static_cast<unsigned long long>(pool), static_cast<unsigned long long>(starters + 1));
        QVERIFY(!pool.tryStart(QSharedPointer<TestJob>::create()));
        go.release(starters + 1);
        QVERIFY(pool.waitAll(TestTimeout, false));
    }
    void cancelAndClearOnlyTouchQueuedJobs()
    {
        QAtomicInt destroyed;
        {
            ZanJobPool pool(1, 0);
            QSemaphore running, go;
            auto longJob = gatedJob(&running, &go, &destroyed);
            pool.start(longJob, false, 0);
            // The long job must already occupy the only thread. Were it still queued, cancel() and
            // clear() below could withdraw it too.
            QVERIFY(running.tryAcquire(1, TestTimeout));

            auto cancelled = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
            auto cleared1 = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
            auto cleared2 = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
            auto kept = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
            pool.start(cancelled, false, 0);
            // The second start has another priority, so cancel() must find the job in both places
            // in the queue.
            pool.start(cancelled, false, 5); // the same job queued twice: both starts go
            pool.start(cleared1, false, 0);
            pool.start(cleared2, false, 0);

            pool.cancel(cancelled);
            pool.cancel(longJob); // running: not affected
            pool.cancel(kept);    // never started: nothing to do
            pool.clear();
            // Started after clear(), so it must survive and run. This also shows that cancelling a
            // job before its start does not block the start.
            pool.start(kept, false, 0);
            QCOMPARE(destroyed.loadRelaxed(), 0); // the caller still holds every job

            go.release();
            QVERIFY(pool.waitAll(TestTimeout, false));
            QCOMPARE(longJob->runs.loadRelaxed(), 1);
            QCOMPARE(cancelled->runs.loadRelaxed(), 0);
            QCOMPARE(cleared1->runs.loadRelaxed(), 0);
            QCOMPARE(cleared2->runs.loadRelaxed(), 0);
            QCOMPARE(kept->runs.loadRelaxed(), 1);
        }
        // longJob, cancelled, cleared1, cleared2 and kept make five. Both the local pointers and
        // the pool are gone here, so a lower count is a leak and a higher one a double deletion.
        QCOMPARE(destroyed.loadRelaxed(), 5);

        // A cleared job the caller let go of is deleted by the clearing.
        destroyed = 0;
        ZanJobPool pool(1, 0);
        QSemaphore running, go;
        pool.start(gatedJob(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(1, TestTimeout));
        // The temporary pointer dies with this statement, which leaves the queue as the owner. The
        // gated job has no counter, so a count of 1 can come only from this job.
        pool.start(QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed), false, 0);
        pool.clear();
        QCOMPARE(destroyed.loadRelaxed(), 1);
        go.release();
        QVERIFY(pool.waitAll(TestTimeout, false));
    }
    // The pool reuses what it queued a job in once the job has run: a later start in the same
    // place must belong to its new job only, to cancel() and to the queued count alike.
    void reusedRunnersKeepTheirJobsApart()
    {
        const int Starts = 200;
        QAtomicInt destroyed;
        ZanJobPool pool(1, 0);
        auto first = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
        for (int i = 0; i < Starts; ++i)
            pool.start(first, false, 0);
        // Lets all 200 starts run first, so that the pool has used places to offer to the starts
        // that follow.
        QTRY_COMPARE_WITH_TIMEOUT(first->runs.loadRelaxed(), Starts, TestTimeout);

        QSemaphore running, go;
        pool.start(gatedJob(&running, &go), false, 0);
        // Once the gated job runs it is no longer queued, so the count below is exactly 400 and
        // not 401.
        QVERIFY(running.tryAcquire(1, TestTimeout));
        auto second = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
        for (int i = 0; i < Starts; ++i) {
            // The two jobs alternate, so neighbouring entries belong to different jobs. Cancelling
            // `first` has to pick out every other one: 400 queued become 200.
            pool.start(second, false, 0);
            pool.start(first, false, 0);
        }
        QCOMPARE(ZanJobPoolAccess::queuedCount(pool), 2 * Starts);
        pool.cancel(first);
        QCOMPARE(ZanJobPoolAccess::queuedCount(pool), Starts);
        go.release();
        QVERIFY(pool.waitAll(TestTimeout, false));
        // Still the 200 runs of the first round. One entry missed by cancel() would make it 201.
        QCOMPARE(first->runs.loadRelaxed(), Starts);
        QCOMPARE(second->runs.loadRelaxed(), Starts);
        QCOMPARE(ZanJobPoolAccess::queuedCount(pool), 0);
        first.reset();
        second.reset();
        // Both counts come from the reset() calls just above: a pointer to either job kept in a
        // reused place would hold this below 2.
        QCOMPARE(destroyed.loadRelaxed(), 2);
    }
    void jobIsDeletedOnceByItsLastSharedPointer_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("plain start") << 0;
        QTest::newRow("forced start") << 1;
        QTest::newRow("tryStart") << 2;
    }
    // Regression: the QThreadPool deleted an auto-deleting job after it ran while the caller's
    // shared pointer still owned it, which deleted it a second time.
    void jobIsDeletedOnceByItsLastSharedPointer()
    {
        QFETCH(int, how);
        QAtomicInt destroyed;
        ZanJobPool pool(2, 0);
        // Gives the three ways of starting one form that returns bool. Only tryStart() has a
        // result to pass on; the other two count as started.
        auto start = [&](QSharedPointer<ZanJob> job) {
            if (how == 2)
                return pool.tryStart(job);
            pool.start(job, how == 1, 0);
            return true;
        };

        auto kept = QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed);
        // Checks the condition the case depends on: with auto-deletion off, the pool would have no
        // reason to delete the job itself.
        QVERIFY(kept->autoDelete());
        QVERIFY(start(kept));
        QVERIFY(pool.waitAll(TestTimeout, false));
        QCOMPARE(kept->runs.loadRelaxed(), 1);
        // The pool has finished with the job, but `kept` still owns it, so nothing may have been
        // deleted yet.
        QCOMPARE(destroyed.loadRelaxed(), 0);
        QVERIFY(start(kept)); // still alive, so it can run again
        QVERIFY(pool.waitAll(TestTimeout, false));
        QCOMPARE(kept->runs.loadRelaxed(), 2);
        kept.reset();
        QCOMPARE(destroyed.loadRelaxed(), 1);

        // Dropped by the caller at once: the pool keeps it until it has run.
        QVERIFY(start(QSharedPointer<TestJob>::create(std::function<void()>(), &destroyed)));
        // The caller holds no pointer here. The count must go from 1 to 2 by the end of this wait,
        // so the pool has to drop its own pointer by then.
        QVERIFY(pool.waitAll(TestTimeout, false));
        QCOMPARE(destroyed.loadRelaxed(), 2);
    }
    void waitAllRaisesCancelCounter()
    {
        ZanJobPool pool(1, 0);
        QCOMPARE(cancelCount(pool), 0);
        // With nothing running, a limit of 0 still succeeds. The second argument alone decides
        // whether the counter goes up, as the next calls show: true makes it 1, false leaves it at
        // 1.
        QVERIFY(pool.waitAll(0, true));
        QCOMPARE(cancelCount(pool), 1);
        QVERIFY(pool.waitAll(0, false));
        QCOMPARE(cancelCount(pool), 1);

        QSemaphore running, go;
        pool.start(gatedJob(&running, &go), false, 0);
        QVERIFY(running.tryAcquire(1, TestTimeout));
        // The wait fails because the gated job still runs, yet the counter must rise to 2: it goes
        // up whether or not the wait succeeds.
        QVERIFY(!pool.waitAll(0, true));
        QCOMPARE(cancelCount(pool), 2);
        go.release();
        QVERIFY(pool.waitAll(-1, false));
        QCOMPARE(cancelCount(pool), 2);
    }
    void nullJobsAreIgnored()
    {
        ZanJobPool pool(1, 0);
        pool.start(QSharedPointer<ZanJob>(), false, 0);
        pool.start(QSharedPointer<ZanJob>(), true, 0);
        QVERIFY(!pool.tryStart(QSharedPointer<ZanJob>()));
        pool.cancel(QSharedPointer<ZanJob>());
        // Neither null start may leave anything behind that counts as running, or the wait with
        // limit 0 would fail as well.
        QCOMPARE(static_cast<unsigned long long>(pool), 0ULL);
        QVERIFY(pool.waitAll(0, false));
    }
    void destructorWaitsForQueuedJobs()
    {
        // The semaphores and both jobs are declared outside the block, so they outlive the pool
        // and `runs` can be read after its destructor.
        QSemaphore running, go;
        auto first = gatedJob(&running, &go);
        auto queued = QSharedPointer<TestJob>::create();
        {
            ZanJobPool pool(1, 0);
            pool.start(first, false, 0);
            pool.start(queued, false, 0);
            QVERIFY(running.tryAcquire(1, TestTimeout));
            // There is deliberately no waitAll() here: leaving the block must itself wait for the
            // running job and then for the queued one.
            go.release();
        }
        QCOMPARE(first->runs.loadRelaxed(), 1);
        QCOMPARE(queued->runs.loadRelaxed(), 1);
    }
    // Plain starts from several threads while another cancels and clears: every job runs once or
    // is withdrawn, and every job is deleted once, also after the list of starts was swept many
    // times. About 10 ms.
    void concurrentStartsCancelsAndClears()
    {
        // 4 x 2000 gives 8000 counted jobs. The 200 withdrawals are split evenly: odd steps clear
        // the queue, even steps cancel one of the shared targets.
        const int starters = 4, startsEach = 2000, withdrawals = 200;
        QAtomicInt ran, destroyed, withdrawn;
        {
            ZanJobPool pool(2, 0);
            // Jobs known to both sides, so that cancel() has something to find. They carry no
            // counters and therefore stay out of the sums at the end. The threads read the list
            // through at(), which does not detach it.
            QList<QSharedPointer<TestJob>> cancelTargets;
            for (int i = 0; i < 8; ++i)
                cancelTargets.append(QSharedPointer<TestJob>::create());
            std::vector<std::unique_ptr<QThread>> threads;
            for (int t = 0; t < starters; ++t) {
                threads.emplace_back(QThread::create([&] {
                    for (int i = 0; i < startsEach; ++i) {
                        // A job that counts itself withdrawn when it is deleted without having run.
                        struct Counted : TestJob
                        {
                            Counted(QAtomicInt* ran, QAtomicInt* destroyed, QAtomicInt* withdrawn)
                                : TestJob([ran] { ran->ref(); }, destroyed)
                                , withdrawn(withdrawn)
                            {}
                            ~Counted() override
                            {
                                // `runs` belongs to the base class and is still alive here, as
                                // ~TestJob() runs after this body. Zero means that the job left
                                // the queue without running.
                                if (!runs.loadRelaxed())
                                    withdrawn->ref();
                            }
                            QAtomicInt* withdrawn;
                        };
                        pool.start(QSharedPointer<Counted>::create(&ran, &destroyed, &withdrawn), false, 0);
                        // Each starter queues a shared target 20 times, going round the eight:
                        // step 0 takes target 0, step 700 target 7, step 800 target 0 again.
                        if (i % 100 == 0)
                            pool.start(cancelTargets.at(i / 100 % 8), false, 0);
                    }
                }));
            }
            threads.emplace_back(QThread::create([&] {
                for (int i = 0; i < withdrawals; ++i) {
                    if (i % 2)
                        pool.clear();
                    else
                        pool.cancel(cancelTargets.at(i / 2 % 8));
                }
            }));
            for (auto& thread : threads)
                thread->start();
            // All starters must be finished before waitAll(), or jobs could still be added after
            // it had returned.
            for (auto& thread : threads)
                QVERIFY(thread->wait(60000));
            QVERIFY(pool.waitAll(60000, false));
        }
        QCOMPARE(destroyed.loadRelaxed(), starters * startsEach);
        // How many jobs ran and how many were withdrawn depends on timing, but the sum is fixed at
        // 8000. A job lost without deletion lowers it, and a job run twice raises it.
        QCOMPARE(ran.loadRelaxed() + withdrawn.loadRelaxed(), starters * startsEach);
    }

private:
    static int cancelCount(const ZanJobPool& pool) { return ZanJobPoolAccess::cancelCount(pool); }
};

// Provides a main() with a QCoreApplication, so no display is needed. The moc file is included
// after the class because Q_OBJECT is used in a source file and the generated code needs the full
// definition.
QTEST_GUILESS_MAIN(tst_ZanJobPool)
#include "tst_zanjobpool.moc"
