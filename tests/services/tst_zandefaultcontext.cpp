// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultEmitter.h>

#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

// Exercises a context service that keeps one value per type and per thread, reached through the
// static ZanContext::save and ZanContext::load. The variant given to load is both question and
// answer: its type picks the stored value, and a failed load must leave it as it was. Most checks
// therefore pass a sample of the wanted type through loaded() and look at its found flag. Each
// test builds its own service, so no values pass from one test to the next. Two tests use worker
// threads, with timed waits so that a hang ends as a failure.
class tst_ZanDefaultContext : public QObject
{
    Q_OBJECT

private:
    // `wanted` is a copy that load may overwrite, and it comes back unchanged on a miss. Only
    // `found` tells a miss from a stored value equal to the sample: asking with 0.5 when no double
    // was saved returns 0.5 with `found` false.
    static QVariant loaded(ZanContext* context, QVariant wanted, bool* found = nullptr)
    {
        const bool ok = ZanContext::load(context, wanted);
        if (found)
            *found = ok;
        return wanted;
    }

    // Runs `work` on a thread of its own and waits, with a time-out, until it has finished.
    static bool runOnOtherThread(std::function<void()> work)
    {
        QSemaphore done;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            work();
            // Released after `work`, so acquiring the semaphore means that the work ran to its
            // end.
            done.release();
        }));
        thread->start();
        const bool finished = done.tryAcquire(1, TestTimeout);
        // wait() stands first so that it runs even when the semaphore timed out; the other way
        // round, && would skip it and the QThread could be destroyed while running. After it,
        // results written by `work` can be read without a lock.
        return thread->wait(TestTimeout) && finished;
    }

private Q_SLOTS:
    void refusesNullServiceAndInvalidValues()
    {
        QVariant value(QStringLiteral("x"));
        QVERIFY(!ZanContext::save(nullptr, value));
        QVERIFY(!ZanContext::load(nullptr, value));

        ZanDefaultContext context;
        QVariant invalid;
        // An invalid variant has no type to be filed under, so both calls must refuse it.
        QVERIFY(!ZanContext::save(&context, invalid));
        QVERIFY(!ZanContext::load(&context, invalid));
        QVERIFY(!invalid.isValid());
    }

    void loadWithoutSaveLeavesValue()
    {
        ZanDefaultContext context;
        QVariant value(QStringLiteral("unchanged"));
        QVERIFY(!ZanContext::load(&context, value));
        QCOMPARE(value, QVariant(QStringLiteral("unchanged")));

        // A table exists now, but holds nothing of this type.
        QVariant number(5);
        QVERIFY(ZanContext::save(&context, number));
        QVERIFY(!ZanContext::load(&context, value));
        QCOMPARE(value, QVariant(QStringLiteral("unchanged")));
    }

    void oneValuePerType()
    {
        ZanDefaultContext context;
        QVariant text(QStringLiteral("first"));
        QVariant number(7);
        QVariant url(QUrl(QStringLiteral("http://host/path")));
        QVERIFY(ZanContext::save(&context, text));
        QVERIFY(ZanContext::save(&context, number));
        QVERIFY(ZanContext::save(&context, url));
        QCOMPARE(number.toInt(), 7); // saving leaves the argument alone

        bool found = false;
        QCOMPARE(loaded(&context, QString(), &found), QVariant(QStringLiteral("first")));
        QVERIFY(found);
        QCOMPARE(loaded(&context, 0, &found), QVariant(7));
        QVERIFY(found);
        // Loading does not remove.
        QCOMPARE(loaded(&context, 0, &found), QVariant(7));
        QVERIFY(found);
        QCOMPARE(loaded(&context, QUrl()).toUrl(), QUrl(QStringLiteral("http://host/path")));

        QVariant second(QStringLiteral("second"));
        QVERIFY(ZanContext::save(&context, second));
        QCOMPARE(loaded(&context, QString()), QVariant(QStringLiteral("second")));
        // The int 7 is stored by now, but it must not be converted to answer a request for a
        // double.
        QCOMPARE(loaded(&context, 0.5, &found), QVariant(0.5)); // a type never saved
        QVERIFY(!found);
    }

    void valuesNeverCrossThreads()
    {
        ZanDefaultContext context;
        QVariant mine(QStringLiteral("main"));
        QVERIFY(ZanContext::save(&context, mine));

        // The flags start with the values that would fail the test, so a worker that never ran
        // cannot pass it.
        bool foundThere = true;
        QVariant seenThere;
        bool savedThere = false;
        // The worker only records its results, since QVERIFY would merely return from the lambda;
        // the checks follow on the main thread.
        QVERIFY(runOnOtherThread([&] {
            seenThere = loaded(&context, QString(), &foundThere);
            QVariant theirs(QStringLiteral("worker"));
            savedThere = ZanContext::save(&context, theirs);
            QVariant back = loaded(&context, QString());
            if (back != theirs)
                savedThere = false;
        }));
        QVERIFY(!foundThere);
        QCOMPARE(seenThere, QVariant(QString()));
        QVERIFY(savedThere);
        QCOMPARE(loaded(&context, QString()), QVariant(QStringLiteral("main")));
    }

    // Regression: a service made after another one is gone must not see the old one's values
    // (thread storage slots are recycled by Qt).
    void newServiceStartsEmpty()
    {
        // Each round destroys its service before the next is made, so round 1 would find "round 0"
        // if a recycled slot still held the old table.
        for (int round = 0; round < 3; ++round) {
            auto context = std::make_unique<ZanDefaultContext>();
            bool found = true;
            loaded(context.get(), QString(), &found);
            QVERIFY2(!found, qPrintable(QString::number(round)));
            QVariant value(QStringLiteral("round %1").arg(round));
            QVERIFY(ZanContext::save(context.get(), value));
        }

        // Here both services are alive at once, on one thread and with one type, so only the
        // service itself can keep the values apart.
        ZanDefaultContext one;
        ZanDefaultContext other;
        QVariant value(1);
        QVERIFY(ZanContext::save(&one, value));
        bool found = true;
        loaded(&other, 0, &found);
        QVERIFY(!found);
    }

    // A thread that outlives the service frees its table when it ends (the leak checker of the
    // sanitizer build proves it), and without a warning.
    void threadOutlivingService()
    {
        auto context = std::make_unique<ZanDefaultContext>();
        QSemaphore saved;
        QSemaphore serviceGone;
        bool ok = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QVariant value(QStringLiteral("outlives"));
            ok = ZanContext::save(context.get(), value);
            saved.release();
            serviceGone.tryAcquire(1, TestTimeout);
        }));
        const MessageCapture capture;
        thread->start();
        // The worker uses the service until it releases `saved`, so the service may be destroyed
        // only after this.
        QVERIFY(saved.tryAcquire(1, TestTimeout));
        QVERIFY(ok);
        context.reset();
        serviceGone.release();
        // Thread storage is cleaned up as the thread ends, so a warning from that would be in the
        // capture once wait() returns.
        QVERIFY(thread->wait(TestTimeout));
        QCOMPARE(capture.texts(), QStringList());
    }

    void wiredThroughEmitter()
    {
        Wiring wiring;
        QObject* created = wiring.make(ZanDefaultContext::TypeName);
        QVERIFY(qobject_cast<ZanDefaultContext*>(created));
        QSignalSpy firstGone(created, &QObject::destroyed);

        ServiceClient writer;
        ServiceClient reader;
        wiring.inject(&writer);
        wiring.inject(&reader);
        QVERIFY(writer.context);
        QCOMPARE(reader.context, writer.context);
        QVariant value(QStringLiteral("request 1"));
        QVERIFY(ZanContext::save(writer.context, value));
        QCOMPARE(loaded(reader.context, QString()), QVariant(QStringLiteral("request 1")));

        // A replacement service behind the same delegate starts with empty tables.
        QVERIFY(wiring.make(ZanDefaultContext::TypeName));
        // The first service is destroyed by the time make() returns, so `created` must not be used
        // from here on.
        QCOMPARE(firstGone.count(), 1);
        bool found = true;
        loaded(reader.context, QString(), &found);
        QVERIFY(!found);
        // Neither client is injected again: the pointers they already hold must reach the new
        // service.
        QVERIFY(ZanContext::save(writer.context, value));
        QCOMPARE(loaded(reader.context, QString()), value);
    }
};

QTEST_GUILESS_MAIN(tst_ZanDefaultContext)
#include "tst_zandefaultcontext.moc"
