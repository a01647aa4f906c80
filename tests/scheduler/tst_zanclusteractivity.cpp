// SPDX-License-Identifier: MIT
// The cluster activity on its own: its grid of due times, its wait and cancel, and what it does
// with each answer to its claim, through a bus that answers as the bridge would.
#include "support/messagecapture.h"
#include "support/timeout.h"

#include <zanbase/ZanClusterActivity.h>
#include <zanbase/ZanDailySchedule.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanPeriodicSchedule.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Answers //zannats/claim as the bridge does: true (ours), false with "claimed": false
// (another node's), false with an error (alone), or false with nothing (no bridge bound).
class ClaimBus : public ZanDbus
{
public:
    // The tests carry these values through their data tables as int and cast them back, so an
    // answer added here needs a branch in invoke0 and a row in eachAnswer_data.
    enum Answer
    {
        Ours,
        Theirs,
        Error,
        Unbound,
    };
    // Starts as granted, so a test that never sets it sees its claims succeed.
    Answer answer = Ours;
    QList<QUrl> urls;
    // Grows in step with `urls`, one entry for each call, so the same index in both lists
    // describes one claim.
    QList<QJsonObject> requests;

protected:
    // Binding and finding are refused outright; the activity under test is answered through
    // invoke0 alone.
    bool bind0(const QUrl&, QWeakPointer<ZanDbusSubscriber>) override { return false; }
    bool find0(const QUrl&) override { return false; }
    QList<QUrl> findAll0(const QRegularExpression&) override { return {}; }
    // Records the call before answering, with an empty object standing in for a null request so
    // that both lists keep the same length. Theirs and Error write through `reply`, so the caller
    // has to pass one for them.
    bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        urls.append(url);
        requests.append(request ? *request : QJsonObject());
        if (answer == Theirs)
            *reply = {{QStringLiteral("claimed"), false}, {QStringLiteral("by"), QStringLiteral("other")}};
        else if (answer == Error)
            *reply = {{QStringLiteral("error"), QStringLiteral("not connected to the cluster (gone)")}};
        // Three of the four answers return false and differ only in what they left in the reply;
        // Unbound leaves it as the caller passed it.
        return answer == Ours;
    }
};

// The work: notes the due time it ran for, and answers `goOn`.
class Work : public ZanScheduledActivity
{
public:
    explicit Work(QSharedPointer<ZanSchedule> schedule, bool goOn = true)
        : ZanScheduledActivity(std::move(schedule))
        , goOn(goOn)
    {}
    QString name() const override { return QStringLiteral("Work"); }
    bool run() override
    {
        // Read while the work is running, because the value is back to 0 once the activity's run
        // has returned.
        ran.append(ZanClusterActivity::runningDue());
        return goOn;
    }
    const bool goOn;
    // One entry for each run, so its size also tells how often the work ran.
    QList<qint64> ran;
};

// A schedule of the user's own, whose moments the activity cannot know.
class OwnSchedule : public ZanSchedule
{
public:
    QString name() const override { return QStringLiteral("OwnSchedule"); }
    // Returns true at once, so a false from the activity's wait cannot have come from here.
    bool wait() override { return true; }
    void cancel() override {}
};

QSharedPointer<ZanSchedule> every(int period)
{
    return QSharedPointer<ZanSchedule>(new ZanPeriodicSchedule(period));
}

} // namespace

class tst_ZanClusterActivity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The due time is the smallest multiple of the period strictly after `now`: 12345 with period
    // 100 lies in step 123, so the next is 124 * 100 = 12400, and 100 itself gives 200.
    void periodicDueTimesAreMultiplesOfThePeriod_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("due");
        QTest::newRow("at the epoch") << 100 << qint64(0) << qint64(100);
        QTest::newRow("just before a multiple") << 100 << qint64(99) << qint64(100);
        QTest::newRow("at a multiple: the next one") << 100 << qint64(100) << qint64(200);
        QTest::newRow("between two") << 100 << qint64(12345) << qint64(12400);
        // 1798786800000 is 20819 whole days and 7 hours after the epoch, so the due time is 20820
        // * 86400000 = 1798848000000, a midnight in UTC and not in local time.
        QTest::newRow("a day, at a whole hour") << 86400000 << qint64(1798786800000) << qint64(1798848000000);
        // A period of 0 has no multiples to wait for; -1 stands for no due time.
        QTest::newRow("no period") << 0 << qint64(12345) << qint64(-1);
    }
    void periodicDueTimesAreMultiplesOfThePeriod()
    {
        QFETCH(int, period);
        QFETCH(qint64, now);
        QFETCH(qint64, due);
        ClaimBus bus;
        const ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(new Work(every(period))), &bus,
                                          ZanClusterActivity::RunAlone);
        QCOMPARE(activity.nextDue(now), due);
    }

    void dailyDueTimesAreTheWindowsGrid()
    {
        // In a window from 08:00 with a period of one hour, 12:30 is four and a half periods in,
        // so the next point is the fifth, 13:00 local time.
        const QDateTime now(QDate(2024, 1, 15), QTime(12, 30), Qt::LocalTime);
        const auto daily =
            QSharedPointer<ZanSchedule>(new ZanDailySchedule(QTime(8, 0), QTime(18, 0), 3600000));
        ClaimBus bus;
        const ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(new Work(daily)), &bus,
                                          ZanClusterActivity::RunAlone);
        QCOMPARE(activity.nextDue(now.toMSecsSinceEpoch()),
                 QDateTime(now.date(), QTime(13, 0), Qt::LocalTime).toMSecsSinceEpoch());
    }

    // A schedule whose moments are its own gives no due times to share: said once, never run.
    void ownScheduleNeverRuns()
    {
        // Set up before the activity, so that a line written at any point of the activity's life
        // is caught.
        MessageCapture capture;
        ClaimBus bus;
        ZanClusterActivity activity(
            QSharedPointer<ZanScheduledActivity>(new Work(QSharedPointer<ZanSchedule>(new OwnSchedule))),
            &bus, ZanClusterActivity::RunAlone);
        QVERIFY(!activity.wait());
        QCOMPARE(activity.nextDue(0), qint64(-1));
        // The whole list is compared after both wait() and nextDue(), so a second copy of the line
        // from either would fail here.
        QCOMPARE(capture.texts(), QStringList{QStringLiteral(
                                      "ZanClusterActivity(Work): its schedule has no due times the hosts "
                                      "can share (a periodic or daily schedule with a period has); it "
                                      "does not run")});
    }

    // The wait ends once the system clock shows a multiple of the period, and the claim and the
    // work both name that due time.
    void waitEndsAtTheDueTimeTheClaimNames()
    {
        ClaimBus bus;
        // The shared pointer inside the activity owns the work; this raw pointer is good for
        // reading only while the activity lives.
        auto* work = new Work(every(50));
        ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(work), &bus,
                                    ZanClusterActivity::RunAlone, true, QStringLiteral("report"));
        QVERIFY(activity.wait());
        // Taken between the wait and the run, so comparing it with the due time below shows that
        // the wait did not end early.
        const qint64 woke = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(activity.run());
        QCOMPARE(work->ran.size(), 1);
        const qint64 due = work->ran.first();
        QCOMPARE(due % 50, qint64(0));
        QVERIFY2(woke >= due, qPrintable(QStringLiteral("woke at %1 before %2").arg(woke).arg(due)));
        QCOMPARE(bus.urls, QList<QUrl>{QUrl(QStringLiteral("//zannats/claim"))});
        // JSON numbers are doubles; milliseconds since the epoch are far below 2^53, so the due
        // time survives the conversion exactly. The claim carries the name given to the
        // constructor, not the work's own.
        QCOMPARE(bus.requests.first(), QJsonObject({{QStringLiteral("name"), QStringLiteral("report")},
                                                    {QStringLiteral("due"), double(due)}}));
        QCOMPARE(ZanClusterActivity::runningDue(), qint64(0));
    }

    void cancelEndsTheWait()
    {
        ClaimBus bus;
        // Ten minutes outlast the timeout below, so only the cancel can end this wait in time.
        ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(new Work(every(600000))), &bus,
                                    ZanClusterActivity::RunAlone);
        QSemaphore done;
        // Starts as true, so the false checked below must have been written by the thread. It is
        // read only after the semaphore is acquired, which orders the read after that write.
        bool result = true;
        std::unique_ptr<QThread> waiting(QThread::create([&] {
            result = activity.wait();
            done.release();
        }));
        waiting->start();
        // May come before the thread has reached its wait; the test passes either way, because a
        // cancel is kept for the next wait.
        activity.cancel();
        QVERIFY(done.tryAcquire(1, TestTimeout));
        QVERIFY(!result);
        // The thread must have finished before its QThread is destroyed, and it uses locals of
        // this function by reference.
        waiting->wait();
        // A cancel made while nobody waits ends the next wait.
        activity.cancel();
        QVERIFY(!activity.wait());
    }

    void eachAnswer_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("skipAlone");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<bool>("workGoesOn");
        QTest::addColumn<bool>("runs");
        // `runs` says whether the work is called, `goesOn` what the activity's own run() returns
        // to whoever schedules it.
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("ours: the work runs") << int(ClaimBus::Ours) << true << true << true << true << true;
        QTest::newRow("ours: the work ends it")
            << int(ClaimBus::Ours) << true << true << false << true << false;
        QTest::newRow("theirs, repeating: skipped")
            << int(ClaimBus::Theirs) << false << true << true << false << true;
        // Another node has taken the single run, so there is nothing left to wait for and run()
        // returns false.
        QTest::newRow("theirs, once: ended here too")
            << int(ClaimBus::Theirs) << false << false << true << false << false;
        QTest::newRow("alone, run") << int(ClaimBus::Error) << false << true << true << true << true;
        // Not repeating, yet it goes on: the due time was skipped without any node being known to
        // have taken it, unlike the row above where another node did.
        QTest::newRow("alone, skip") << int(ClaimBus::Error) << true << false << false << false << true;
        QTest::newRow("no bridge, run") << int(ClaimBus::Unbound) << false << true << true << true << true;
        QTest::newRow("no bridge, skip") << int(ClaimBus::Unbound) << true << true << true << false << true;
    }
    void eachAnswer()
    {
        QFETCH(int, answer);
        QFETCH(bool, skipAlone);
        QFETCH(bool, repeat);
        QFETCH(bool, workGoesOn);
        QFETCH(bool, runs);
        QFETCH(bool, goesOn);
        ClaimBus bus;
        bus.answer = ClaimBus::Answer(answer);
        auto* work = new Work(every(10), workGoesOn);
        ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(work), &bus,
                                    skipAlone ? ZanClusterActivity::SkipAlone : ZanClusterActivity::RunAlone,
                                    repeat);
        // run() is called without a wait() before it, which keeps the rows independent of the
        // clock.
        QCOMPARE(activity.run(), goesOn);
        QCOMPARE(work->ran.size(), runs ? 1 : 0);
    }

    // Alone for many due times: one line; back with the cluster: one line; alone again: one.
    void aloneIsSaidOncePerSpell()
    {
        MessageCapture capture;
        ClaimBus bus;
        ZanClusterActivity activity(QSharedPointer<ZanScheduledActivity>(new Work(every(10))), &bus,
                                    ZanClusterActivity::SkipAlone);
        // Traced: Ours says nothing; the first Error gives line one; the second Error and Unbound
        // stay silent although the reason changes; Theirs gives line two, since a lost claim is
        // still an answer from the cluster; Ours is silent; the last Unbound gives line three.
        const ClaimBus::Answer answers[] = {ClaimBus::Ours,    ClaimBus::Error,  ClaimBus::Error,
                                            ClaimBus::Unbound, ClaimBus::Theirs, ClaimBus::Ours,
                                            ClaimBus::Unbound};
        for (const ClaimBus::Answer answer : answers) {
            bus.answer = answer;
            activity.run();
        }
        // The %1 is the reason: the error text from the reply, or a fixed sentence when the reply
        // came back empty.
        const QString alone =
            QStringLiteral("ZanClusterActivity(Work): alone, without the cluster (%1); each due "
                           "time is skipped here until it answers again");
        QCOMPARE(
            capture.texts(),
            (QStringList{alone.arg(QStringLiteral("not connected to the cluster (gone)")),
                         QStringLiteral("ZanClusterActivity(Work): the cluster answers again; each due time "
                                        "runs on one host"),
                         alone.arg(QStringLiteral("no cluster bridge answers at //zannats (is zannats loaded "
                                                  "and configured?)"))}));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_ZanClusterActivity)
#include "tst_zanclusteractivity.moc"
