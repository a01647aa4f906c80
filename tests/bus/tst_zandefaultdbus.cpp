// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/metatypes.h"
#include "support/timeout.h"
#include "support/wiring.h"

#include <zanbase/ZanDbusDelegate.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanLoggerDelegate.h>

#include <QLoggingCategory>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A default logger configured with debug on and the given mask for "zanbase", and what
// reaches Qt's message logging while it lives. Named lines of "zanbase" are taken apart into
// level and text; anything else is kept as level -1.
class LogCapture
{
public:
    // The default mask 12 is 4 + 8: the bus writes its subscription lines, (+) and (-), at level 4
    // and its invocation traces, (>), at level 8, so both are captured unless a test asks for
    // less.
    explicit LogCapture(int mask = 12)
        : logger(debugLogger(mask))
    {}

    struct Line
    {
        int level;
        QString text;
    };

    ZanLogger* zanLogger() { return logger; }

    // Parses everything captured so far anew on each call, in the order it was written. The result
    // is a copy, so a test may go on logging while it looks at the lines.
    QList<Line> lines() const
    {
        QList<Line> result;
        const QList<MessageCapture::Message> all = capture.messages();
        for (const MessageCapture::Message& message : all) {
            // Filled by the parser inside the condition below, which is evaluated before either
            // branch, so its bits and text are read only after a successful parse.
            NamedLine named;
            result.append(parseNamedLine(message.text, &named, QStringLiteral("zanbase"))
                              ? Line{named.bits, named.text}
                              : Line{-1, message.text});
        }
        return result;
    }
    // Compares the level for equality, not as a mask: texts(12) would not find a line written at
    // level 4. The order of the log is kept, so tests whose lines may come in another order sort
    // the result first.
    QStringList texts(int level) const
    {
        QStringList result;
        const QList<Line> all = lines();
        for (const Line& line : all) {
            if (line.level == level)
                result.append(line.text);
        }
        return result;
    }
    // Forgets what the setup has logged, so that a later exact comparison sees the lines of the
    // step under test alone, such as one (-) without the (+) lines of the binds before it.
    void clear() { capture.clear(); }

private:
    MessageCapture capture; // first: it keeps the logging switches the logger turns on
    ConfiguredLogger logger;
};

// Counts its calls by path and answers with a fixed result, or runs a given handler.
class Subscriber : public ZanDbusSubscriber
{
public:
    // With an empty name the reply stays untouched. Otherwise the name becomes a key in it, which
    // lets a test read from the reply's keys who was called.
    explicit Subscriber(QString name = QString(), bool result = true)
        : name(std::move(name))
        , result(result)
    {}

    // Counts, records and writes its answer before it runs the handler, so a handler that throws
    // still leaves a counted call and an entry in the reply. With a handler set, the return value
    // is the handler's, while the reply still holds `result`.
    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        ++calls;
        {
            // The lock ends before the handler runs. A handler may broadcast on the same bus and
            // so reach this subscriber again on the same thread, where a QMutex, which is not
            // recursive, would wait for itself.
            QMutexLocker locker(&mutex);
            lastUrl = url;
            lastRequest = request;
            lastReply = reply;
        }
        // A null reply is a legitimate argument that the bus passes on, hence the check.
        if (reply && !name.isEmpty())
            reply->insert(name, result);
        return handler ? handler(url, request, reply) : result;
    }

    const QString name;
    const bool result;
    // Read by invoked() without the mutex, so it has to be set while no call can be running:
    // before the bind, or between two invokes of a single-threaded test.
    std::function<bool(const QUrl&, QJsonObject*, QJsonObject*)> handler;
    std::atomic<int> calls{0};
    QMutex mutex;
    QUrl lastUrl;
    // The request and reply pointers are kept for comparison with the caller's objects. They are
    // not to be followed, as those objects may be gone once the call has returned.
    QJsonObject* lastRequest = nullptr;
    QJsonObject* lastReply = nullptr;
};

// Takes a service through its ZanDbus* property, as wiring does, and may subscribe on write.
class BusClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)

public:
    ZanDbus* dbus = nullptr;
    QSharedPointer<Subscriber> subscriber;
    QUrl subscribeAt;

    // Serves as both READ and WRITE of the property: without an argument it is the getter, and a
    // null write leaves the earlier pointer in place. With a subscriber set, it binds during the
    // write itself, so the subscription is made while the injection is still running.
    ZanDbus* getSetZanDbus(ZanDbus* written = nullptr)
    {
        if (written) {
            dbus = written;
            if (subscriber)
                ZanDbus::bind(dbus, subscribeAt, subscriber);
        }
        return dbus;
    }
};

// Makes listings comparable, since the tests do not count on the order in which findAll() returns
// the addresses.
QStringList sorted(const QList<QUrl>& urls)
{
    QStringList result;
    for (const QUrl& url : urls)
        result.append(url.toString());
    result.sort();
    return result;
}

} // namespace

// Each test builds its own bus and subscribers, so no subscription carries over to another. The
// bus refers to subscribers weakly: the test's shared pointers decide how long they live, and
// resetting one is how a test produces an expired entry. The calls go through the static functions
// of ZanDbus that take the service as their first argument.
class tst_ZanDefaultDbus : public QObject
{
    Q_OBJECT

private:
    // Without a log the bus has no logger at all, which is a case of its own for
    // throwingSubscriber(). With one, the logger is written through the Qt property, as wiring
    // would write it.
    std::unique_ptr<ZanDefaultDbus> makeBus(LogCapture* log = nullptr)
    {
        std::unique_ptr<ZanDefaultDbus> bus(new ZanDefaultDbus);
        if (log)
            bus->setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(log->zanLogger()));
        return bus;
    }

private Q_SLOTS:
    // The static functions accept a null service and answer with false or an empty list, so
    // callers need no check of their own.
    void nullServiceGivesNullResults()
    {
        auto subscriber = QSharedPointer<Subscriber>::create();
        QJsonObject reply{{QStringLiteral("kept"), 1}};
        QVERIFY(!ZanDbus::bind(nullptr, QUrl(QStringLiteral("//h/p")), subscriber));
        QVERIFY(!ZanDbus::find(nullptr, QUrl(QStringLiteral("//h/p"))));
        QVERIFY(ZanDbus::findAll(nullptr, QRegularExpression()).isEmpty());
        // One object serves as both request and reply, so the comparison that follows covers both:
        // nothing may be written when there is no service.
        QVERIFY(!ZanDbus::invoke(nullptr, QUrl(QStringLiteral("//h/p")), &reply, &reply));
        QCOMPARE(reply, (QJsonObject{{QStringLiteral("kept"), 1}}));
        // The weak pointer handed to bind was released, the owner untouched.
        QWeakPointer<Subscriber> weak = subscriber;
        // A strong reference kept anywhere by the refused bind would hold the subscriber alive
        // here, and the weak pointer would not become null.
        subscriber.reset();
        QVERIFY(weak.isNull());
    }

    void metaObjectAndProperties()
    {
        auto bus = makeBus();
        LogCapture log;
        ZanDbus* part = bus.get();
        QCOMPARE(bus->qt_metacast("ZanDefaultDbus"), static_cast<void*>(bus.get()));
        // `part` was converted to ZanDbus* before it becomes void*, so this compares the address
        // of the ZanDbus part, which may differ from the address of the whole object. Casting
        // bus.get() directly could give the wrong expectation.
        QCOMPARE(bus->qt_metacast("ZanDbus"), static_cast<void*>(part));
        QCOMPARE(bus->qt_metacast("zanbase::ZanDbus"), static_cast<void*>(part));
        QCOMPARE(metaTypeNamed(ZanDefaultDbus::TypeName).metaObject(), &ZanDefaultDbus::staticMetaObject);
        const QMetaObject* meta = bus->metaObject();
        // Skips the properties inherited from QObject. The checks below index from here, so they
        // depend on zanLogger being declared before zanEmitter, and a third property would fail
        // the count.
        const int first = meta->propertyOffset();
        QCOMPARE(meta->propertyCount() - first, 2);
        QCOMPARE(meta->property(first).name(), "zanLogger");
        QCOMPARE(meta->property(first).typeName(), "ZanLogger*");
        QCOMPARE(meta->property(first + 1).name(), "zanEmitter");
        QCOMPARE(meta->property(first + 1).typeName(), "ZanEmitter*");
        QVERIFY(bus->setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(log.zanLogger())));
        // Reading the property gives null even right after a successful write. That the logger did
        // arrive shows in the (+) line further down, not in the property.
        QCOMPARE(bus->property("zanLogger").value<ZanLogger*>(), nullptr);
        auto subscriber = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(part, QUrl(QStringLiteral("//h/a")), subscriber));
        QCOMPARE(log.texts(4), QStringList{QStringLiteral("(+) //h/a")});
        // Every write replaces the named logger: an unconfigured logger writes nothing.
        ZanDefaultLogger unconfigured;
        // The template argument is spelled out because the variant has to hold a ZanLogger*, the
        // type the property declares; deduced from the argument it would be a ZanDefaultLogger*.
        QVERIFY(bus->setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(&unconfigured)));
        QVERIFY(ZanDbus::bind(part, QUrl(QStringLiteral("//h/b")), subscriber));
        // Still the one line of the first bind: the line for //h/b went to the new logger, which
        // wrote nothing.
        QCOMPARE(log.lines().size(), 1);
    }

    // `reached` names the subscriber expected to answer: P is bound at //h/p, H at //h, and an
    // empty string means nobody. For example //h/q has no entry of its own, so the lookup goes on
    // to //h and H answers.
    void addressRules_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("reached");

        QTest::newRow("exact address") << "//h/p"
                                       << "P";
        QTest::newRow("other path falls back to host") << "//h/q"
                                                       << "H";
        // Two addresses are tried, the exact one and the host alone. //h/p lies between them for
        // this URL and is not considered.
        QTest::newRow("deeper path reaches host, not the parent path") << "//h/p/q"
                                                                       << "H";
        QTest::newRow("host alone") << "//h"
                                    << "H";
        QTest::newRow("mixed-case host") << "//H/p"
                                         << "P";
        QTest::newRow("path is case sensitive") << "//h/P"
                                                << "H";
        QTest::newRow("trailing slash is another path") << "//h/p/"
                                                        << "H";
        // What remains of this URL as an address is the host and the path, //h/p, so it reaches
        // the same entry as the plain form.
        QTest::newRow("scheme, user, port, query and fragment ignored") << "zan://u:pw@h:81/p?a=1#f"
                                                                        << "P";
        // %70 is the letter p, so the decoded path equals the one P was bound with.
        QTest::newRow("path compared decoded") << "//h/%70"
                                               << "P";
        QTest::newRow("unknown host") << "//other/p"
                                      << "";
        // Regression: a URL whose host does not parse has an empty host, yet it was meant for
        // one subscriber; it used to go out as a broadcast to all of them.
        QTest::newRow("host with a space reaches nobody") << "//bad host/p"
                                                          << "";
        QTest::newRow("unclosed IPv6 host reaches nobody") << "//[::1/p"
                                                           << "";
    }
    void addressRules()
    {
        QFETCH(QString, url);
        QFETCH(QString, reached);
        auto bus = makeBus();
        auto p = QSharedPointer<Subscriber>::create(QStringLiteral("P"));
        auto h = QSharedPointer<Subscriber>::create(QStringLiteral("H"));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/p")), p));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h")), h));

        QJsonObject reply;
        const QUrl invoked(url);
        // The reply is written by whichever subscriber runs, so its keys, checked next, show who
        // answered as well as that somebody did.
        QCOMPARE(ZanDbus::invoke(bus.get(), invoked, nullptr, &reply), !reached.isEmpty());
        QCOMPARE(reply.keys(), reached.isEmpty() ? QStringList() : QStringList{reached});
        // A sum of one rules out that the exact entry and the host entry were both called for one
        // request.
        QCOMPARE(p->calls + h->calls, reached.isEmpty() ? 0 : 1);
        Subscriber* target = reached == QLatin1String("P") ? p.data() : h.data();
        if (!reached.isEmpty())
            QCOMPARE(target->lastUrl, invoked); // the caller's URL, not the address
    }

    void hostFallbackPassesFullUrl()
    {
        LogCapture log;
        auto bus = makeBus(&log);
        auto scheduler = QSharedPointer<Subscriber>::create();
        // Bound with capitals, listed and logged in lower case: hosts are compared without regard
        // to case, and the address keeps the lower-case form.
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//ZanScheduler")), scheduler));
        QVERIFY(ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("//ZanScheduler/printd")), nullptr, nullptr));
        // One subscriber at the host can serve many paths, because it receives the URL as it was
        // invoked and can tell the requests apart by the path.
        QCOMPARE(scheduler->lastUrl.path(), QStringLiteral("/printd"));
        QCOMPARE(sorted(ZanDbus::findAll(bus.get(), QRegularExpression())),
                 QStringList{QStringLiteral("//zanscheduler")});
        QCOMPARE(log.texts(4), QStringList{QStringLiteral("(+) //zanscheduler")});
    }

    void rebindKeepsOnlyTheLastSubscriber()
    {
        LogCapture log;
        auto bus = makeBus(&log);
        auto first = QSharedPointer<Subscriber>::create();
        auto second = QSharedPointer<Subscriber>::create();
        const QUrl url(QStringLiteral("//h/p"));
        QVERIFY(ZanDbus::bind(bus.get(), url, first));
        QVERIFY(ZanDbus::bind(bus.get(), url, second));
        QVERIFY(ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
        QCOMPARE(first->calls.load(), 0);
        QCOMPARE(second->calls.load(), 1);
        // Replacing a subscriber logs a second (+) and no (-). The (-) line belongs to entries
        // removed because their subscriber has expired.
        QCOMPARE(log.texts(4), QStringList({QStringLiteral("(+) //h/p"), QStringLiteral("(+) //h/p")}));
    }

    // Regression guard for the thread's cache of resolved URLs: a URL object changed in place or
    // assigned another URL reaches its new address, never the one the object held before.
    void changedUrlObjectReachesItsNewAddress()
    {
        auto bus = makeBus();
        auto x = QSharedPointer<Subscriber>::create();
        auto y = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//a/x")), x));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//a/y")), y));
        // The same QUrl object is used throughout and changes its content, so anything remembered
        // by the object's place in memory alone would lead to the wrong subscriber.
        QUrl url(QStringLiteral("//a/x"));
        const int rounds = 4, each = 3; // more than once each, so that the cache keeps them
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < each; ++i)
                QVERIFY(ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
            url.setPath(QStringLiteral("/y"));
            for (int i = 0; i < each; ++i)
                QVERIFY(ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
            // Nothing is bound at //a/z. find() must say so although the object has just been used
            // successfully for /y, and it must find the entry again after the assignment below.
            url.setPath(QStringLiteral("/z"));
            QVERIFY(!ZanDbus::find(bus.get(), url));
            url = QUrl(QStringLiteral("//a/x"));
            QVERIFY(ZanDbus::find(bus.get(), url));
        }
        // 4 rounds of 3 calls make 12 for each subscriber. A single call sent to the address held
        // before would raise one count and lower the other.
        QCOMPARE(x->calls.load(), rounds * each);
        QCOMPARE(y->calls.load(), rounds * each);
        QCOMPARE(x->lastUrl, QUrl(QStringLiteral("//a/x")));
    }

    void bindWithoutHostIsRefused_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("path only") << "/x";
        QTest::newRow("scheme and path") << "file:///x";
        QTest::newRow("empty") << "";
    }
    void bindWithoutHostIsRefused()
    {
        QFETCH(QString, url);
        LogCapture log;
        auto bus = makeBus(&log);
        auto subscriber = QSharedPointer<Subscriber>::create();
        // A URL without a host is what invoke() treats as a broadcast, so it cannot also name one
        // subscriber. The refusal leaves neither an entry nor a log line.
        QVERIFY(!ZanDbus::bind(bus.get(), QUrl(url), subscriber));
        QVERIFY(!ZanDbus::find(bus.get(), QUrl(url)));
        QVERIFY(ZanDbus::findAll(bus.get(), QRegularExpression()).isEmpty());
        QVERIFY(log.lines().isEmpty());
    }

    void subscriberWithoutOwner()
    {
        LogCapture log;
        auto bus = makeBus(&log);
        auto exact = QSharedPointer<Subscriber>::create();
        auto host = QSharedPointer<Subscriber>::create();
        const QUrl url(QStringLiteral("//h/p"));
        QVERIFY(ZanDbus::bind(bus.get(), url, exact));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h")), host));
        // The bus is not told when an owner lets go. The entry stays in the table until a request,
        // a broadcast or a listing meets it and finds its subscriber gone.
        exact.reset();

        QVERIFY(ZanDbus::find(bus.get(), url)); // not noticed yet
        log.clear();
        // This request meets the expired entry, removes it, logs the (-) and answers false. The
        // live subscriber at //h is not asked this time, but it is on the next invoke of the same
        // URL.
        QVERIFY(!ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
        QCOMPARE(log.texts(4), QStringList{QStringLiteral("(-) //h/p")});
        QCOMPARE(host->calls.load(), 0); // an expired exact entry does not fall back
        // find() looks at the exact address alone. It answers false here although an invoke of the
        // same URL would now reach the host entry.
        QVERIFY(!ZanDbus::find(bus.get(), url));
        // Now that the entry is gone, the host entry answers.
        QVERIFY(ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
        QCOMPARE(host->calls.load(), 1);
    }

    void nullPointersArePassedThrough()
    {
        auto bus = makeBus();
        // Answers false on purpose: invoke() then returns the same as when nobody is bound, and
        // the call count has to tell the two cases apart.
        auto subscriber = QSharedPointer<Subscriber>::create(QString(), false);
        QJsonObject request;
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h")), subscriber));
        QVERIFY(!ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("//h/x")), &request, nullptr));
        QCOMPARE(subscriber->calls.load(), 1); // false is the subscriber's own answer
        QCOMPARE(subscriber->lastRequest, &request);
        QCOMPARE(subscriber->lastReply, nullptr);
        // Without a host this is a broadcast, which has to pass the null pointers on just as the
        // directed call does.
        QVERIFY(!ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("/x")), nullptr, nullptr));
        QCOMPARE(subscriber->calls.load(), 2);
        QCOMPARE(subscriber->lastRequest, nullptr);
        QCOMPARE(subscriber->lastReply, nullptr);
    }

    void broadcastReachesEveryLiveSubscriber()
    {
        LogCapture log;
        auto bus = makeBus(&log);
        auto a = QSharedPointer<Subscriber>::create(QStringLiteral("a"), false);
        auto b = QSharedPointer<Subscriber>::create(QStringLiteral("b"), true);
        auto c = QSharedPointer<Subscriber>::create(QStringLiteral("c"), false);
        auto gone = QSharedPointer<Subscriber>::create(QStringLiteral("gone"));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//a")), a));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//b/x")), b));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//c")), c));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//gone")), gone));
        gone.reset();
        log.clear();

        QJsonObject request;
        QJsonObject reply;
        const QUrl url(QStringLiteral("/printd"));
        // The answers combine to true as soon as one subscriber says true, here b. The loop below
        // checks that a true or false answer does not end the walk: a, b and c are each called
        // once.
        QVERIFY(ZanDbus::invoke(bus.get(), url, &request, &reply));
        for (Subscriber* s : {a.data(), b.data(), c.data()}) {
            QCOMPARE(s->calls.load(), 1);
            QCOMPARE(s->lastUrl, url);
            QCOMPARE(s->lastRequest, &request);
            QCOMPARE(s->lastReply, &reply);
        }
        // One reply gathers every answer.
        QCOMPARE(reply, (QJsonObject{{QStringLiteral("a"), false},
                                     {QStringLiteral("b"), true},
                                     {QStringLiteral("c"), false}}));
        QCOMPARE(log.texts(4), QStringList{QStringLiteral("(-) //gone")});
        // Sorted because the order in which a broadcast visits its subscribers is not fixed. There
        // is one line for the broadcast itself and one for each subscriber called; the expired
        // //gone gets a (-) line instead.
        QStringList traced = log.texts(8);
        traced.sort();
        QCOMPARE(traced,
                 QStringList({QStringLiteral("(>) /printd"), QStringLiteral("(>) /printd (//a)"),
                              QStringLiteral("(>) /printd (//b/x)"), QStringLiteral("(>) /printd (//c)")}));
        QVERIFY(!ZanDbus::find(bus.get(), QUrl(QStringLiteral("//gone"))));

        b.reset(); // only false answers left
        // False now means that a and c were called and both declined, as the count of a shows. The
        // broadcast after the next resets is false for another reason: there is nobody left to
        // call.
        QVERIFY(!ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
        QCOMPARE(a->calls.load(), 2);
        a.reset();
        c.reset();
        QVERIFY(!ZanDbus::invoke(bus.get(), url, nullptr, nullptr)); // nobody live
        QVERIFY(ZanDbus::findAll(bus.get(), QRegularExpression()).isEmpty());
    }

    void throwingSubscriber_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<bool>("logger");
        QTest::addColumn<QString>("thrown");
        QTest::newRow("std::exception") << true << true << QStringLiteral("threw: subscriber broke");
        QTest::newRow("other exception")
            << false << true << QStringLiteral("threw an exception that is no std::exception");
        // The warning does not pass through the bus's own logger, so it has to appear without one
        // too.
        QTest::newRow("bus without logger") << true << false << QStringLiteral("threw: subscriber broke");
    }

    // Regression: an exception from a subscriber left the broadcast, skipping every subscriber
    // after it, and went on to the caller. It now counts as not handled and is reported.
    void throwingSubscriber()
    {
        QFETCH(bool, standard);
        QFETCH(bool, logger);
        QFETCH(QString, thrown);
        LogCapture log;
        auto bus = makeBus(logger ? &log : nullptr);
        QVector<QSharedPointer<Subscriber>> subscribers;
        for (int i = 0; i < 8; ++i) {
            // Only //s7 answers true; //s1 and //s4 throw after writing into the reply.
            subscribers.append(QSharedPointer<Subscriber>::create(QStringLiteral("s%1").arg(i), i == 7));
            if (i == 1 || i == 4) {
                // The body does nothing but throw, so without the stated bool the lambda would
                // return void and could not be stored in the handler.
                subscribers.last()->handler = [standard](const QUrl&, QJsonObject*, QJsonObject*) -> bool {
                    if (standard)
                        throw std::runtime_error("subscriber broke");
                    throw 7;
                };
            }
            QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//s%1").arg(i)), subscribers.last()));
        }
        // Warnings reach the capture as lines that do not parse as "zanbase" lines, hence level
        // -1. The callers end `part` with a space so that it matches a complete address or URL.
        const auto warnings = [&log](const QString& part) {
            QStringList found;
            for (const LogCapture::Line& line : log.lines()) {
                if (line.level == -1 && line.text.contains(part))
                    found.append(line.text);
            }
            return found;
        };

        QJsonObject reply;
        // True comes from //s7 alone, so the two exceptions must neither reach this caller nor
        // spoil the combined answer.
        QVERIFY(ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("/all")), nullptr, &reply));
        for (const auto& subscriber : qAsConst(subscribers))
            QCOMPARE(subscriber->calls.load(), 1);
        // All eight names are there, those of the throwing subscribers included, because
        // Subscriber writes into the reply before it runs its handler.
        QCOMPARE(reply.size(), 8);
        for (int i : {1, 4}) {
            // A list of one element also demands that each exception is reported once. For i = 1
            // with a standard exception the text is "subscriber at //s1 threw: subscriber broke in
            // the broadcast of /all; not handled".
            QCOMPARE(
                warnings(QStringLiteral("subscriber at //s%1 ").arg(i)),
                QStringList(QStringLiteral("subscriber at //s%1 %2 in the broadcast of /all; not handled")
                                .arg(i)
                                .arg(thrown)));
        }

        // Without //s7 nobody handles it: the throwing ones count as not handled.
        subscribers[7].reset();
        QVERIFY(!ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("/all")), nullptr, nullptr));
        QCOMPARE(subscribers[1]->calls.load(), 2);
        QCOMPARE(subscribers[6]->calls.load(), 2);

        // A directed call answers false and keeps what the subscriber wrote.
        reply = QJsonObject();
        // //s4/x has no entry of its own and falls back to the host //s4, the one that throws.
        QVERIFY(!ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("//s4/x")), nullptr, &reply));
        QCOMPARE(reply, (QJsonObject{{QStringLiteral("s4"), false}}));
        // A directed call is reported as "subscriber for" the URL that was invoked, a broadcast as
        // "subscriber at" the address, so the two earlier broadcast warnings about //s4 do not
        // match here.
        QCOMPARE(warnings(QStringLiteral("subscriber for //s4/x ")),
                 QStringList(QStringLiteral("subscriber for //s4/x %1; not handled").arg(thrown)));
    }

    // A subscriber called by a broadcast uses the same bus; with the lock held across the
    // calls this would wait for itself.
    void subscriberUsesBusInsideBroadcast()
    {
        auto bus = makeBus();
        ZanDbus* dbus = bus.get();
        auto other = QSharedPointer<Subscriber>::create(QStringLiteral("other"), true);
        auto late = QSharedPointer<Subscriber>::create(QStringLiteral("late"), true);
        auto caller = QSharedPointer<Subscriber>::create();
        QList<QUrl> listed;
        bool directed = false;
        // Ends the recursion: the nested broadcast calls this same handler again, and at depth 1
        // it only returns false.
        int depth = 0;
        // Stays -1 if the handler never gets as far as the nested broadcast; afterwards it is 0 or
        // 1.
        int nestedResult = -1;
        caller->handler = [&](const QUrl&, QJsonObject*, QJsonObject*) {
            if (depth++ == 0) {
                ZanDbus::bind(dbus, QUrl(QStringLiteral("//late")), late);
                directed = ZanDbus::invoke(dbus, QUrl(QStringLiteral("//other/x")), nullptr, nullptr);
                listed = ZanDbus::findAll(dbus, QRegularExpression());
                nestedResult = ZanDbus::invoke(dbus, QUrl(QStringLiteral("/nested")), nullptr, nullptr);
            }
            --depth;
            return false;
        };
        QVERIFY(ZanDbus::bind(dbus, QUrl(QStringLiteral("//caller")), caller));
        QVERIFY(ZanDbus::bind(dbus, QUrl(QStringLiteral("//other")), other));

        QVERIFY(ZanDbus::invoke(dbus, QUrl(QStringLiteral("/all")), nullptr, nullptr));
        QVERIFY(directed);
        // late is already listed although it was bound while the outer broadcast was running, so a
        // bind made by a subscriber takes effect at once for new lookups.
        QCOMPARE(sorted(listed), QStringList({QStringLiteral("//caller"), QStringLiteral("//late"),
                                              QStringLiteral("//other")}));
        QCOMPARE(nestedResult, 1);
        QCOMPARE(caller->calls.load(), 2); // the outer broadcast and the nested one
        // other: the directed call, the outer broadcast (it was live when it started) and the
        // nested one; late was bound after the outer walk, so only the nested one reached it.
        QCOMPARE(other->calls.load(), 3);
        QCOMPARE(late->calls.load(), 1);
    }

    // The patterns are matched against addresses such as //h/p. //h/gone is in no expected list,
    // though "^//h/" would match it, because its subscriber has expired.
    void findAll_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("invalid pattern") << "(" << QStringList();
        QTest::newRow("empty pattern lists every live address")
            << "" << QStringList{QStringLiteral("//h"), QStringLiteral("//h/p"), QStringLiteral("//k/Q")};
        QTest::newRow("anchored pattern") << "^//h/" << QStringList{QStringLiteral("//h/p")};
        QTest::newRow("search anywhere, case exact") << "Q" << QStringList{QStringLiteral("//k/Q")};
        QTest::newRow("no match") << "^//none$" << QStringList();
    }
    void findAll()
    {
        QFETCH(QString, pattern);
        QFETCH(QStringList, expected);
        LogCapture log;
        auto bus = makeBus(&log);
        auto h = QSharedPointer<Subscriber>::create();
        auto p = QSharedPointer<Subscriber>::create();
        auto q = QSharedPointer<Subscriber>::create();
        auto gone = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h")), h));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/p")), p));
        // The scheme is dropped and the host lowered while the path keeps its case, which makes
        // the address //k/Q.
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("zan://K/Q")), q));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/gone")), gone));
        gone.reset();
        log.clear();

        const QRegularExpression regex(pattern);
        const QList<QUrl> found = ZanDbus::findAll(bus.get(), regex);
        QCOMPARE(sorted(found), expected);
        for (const QUrl& url : found)
            QVERIFY(url.scheme().isEmpty());
        if (regex.isValid()) {
            // The expired entry met on the way is removed and logged, whatever the pattern.
            QCOMPARE(log.texts(4), QStringList{QStringLiteral("(-) //h/gone")});
            QVERIFY(!ZanDbus::find(bus.get(), QUrl(QStringLiteral("//h/gone"))));
        } else {
            // An invalid pattern ends the listing before it walks the table, so the expired entry
            // is neither removed nor logged and find() still reports it.
            QVERIFY(log.lines().isEmpty());
            QVERIFY(ZanDbus::find(bus.get(), QUrl(QStringLiteral("//h/gone"))));
        }
    }

    void logLevels_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<QStringList>("subscriptions");
        QTest::addColumn<QStringList>("invocations");
        // The (-) is written by the directed call that meets the expired entry, not by the reset
        // of its owner.
        const QStringList plus{QStringLiteral("(+) //h/p"), QStringLiteral("(+) //h/gone"),
                               QStringLiteral("(-) //h/gone")};
        // The request to //h/gone is traced although it reaches nobody. The broadcast /b adds a
        // second line for the one live subscriber, //h/p.
        const QStringList trace{QStringLiteral("(>) zan://h/p?x=1"), QStringLiteral("(>) //h/gone"),
                                QStringLiteral("(>) /b"), QStringLiteral("(>) /b (//h/p)")};
        QTest::newRow("nothing") << 0 << QStringList() << QStringList();
        QTest::newRow("subscriptions only") << 4 << plus << QStringList();
        QTest::newRow("invocations only") << 8 << QStringList() << trace;
        QTest::newRow("both") << 12 << plus << trace;
        QTest::newRow("other bits") << 3 << QStringList() << QStringList();
    }
    void logLevels()
    {
        QFETCH(int, mask);
        QFETCH(QStringList, subscriptions);
        QFETCH(QStringList, invocations);
        LogCapture log(mask);
        auto bus = makeBus(&log);
        auto p = QSharedPointer<Subscriber>::create();
        auto gone = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/p")), p));
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/gone")), gone));
        gone.reset();
        QVERIFY(ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("zan://h/p?x=1")), nullptr, nullptr));
        QVERIFY(!ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("//h/gone")), nullptr, nullptr));
        QVERIFY(ZanDbus::invoke(bus.get(), QUrl(QStringLiteral("/b")), nullptr, nullptr));
        QCOMPARE(log.texts(4), subscriptions);
        QCOMPARE(log.texts(8), invocations);
        // Rules out lines at any further level: with mask 12 there are 3 subscription lines and 4
        // traces, 7 in all.
        QCOMPARE(log.lines().size(), subscriptions.size() + invocations.size());
    }

    void fragmentIsNeverTraced_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("directed with fragment") << "//h/p#f";
        // QUrl tells an empty fragment from a missing one. The bare # is enough to keep the
        // request out of the trace.
        QTest::newRow("directed with empty fragment") << "//h/p#";
        QTest::newRow("broadcast with fragment") << "/all#f";
    }
    void fragmentIsNeverTraced()
    {
        QFETCH(QString, url);
        LogCapture log;
        auto bus = makeBus(&log);
        auto p = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/p")), p));
        QVERIFY(ZanDbus::invoke(bus.get(), QUrl(url), nullptr, nullptr));
        // The fragment silences the trace and nothing else; the request is still delivered once.
        QCOMPARE(p->calls.load(), 1);
        QVERIFY(log.texts(8).isEmpty());
    }

    // Regression: the trace wrote a password given in the URL in clear.
    void passwordNeverTraced()
    {
        LogCapture log;
        auto bus = makeBus(&log);
        auto p = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(bus.get(), QUrl(QStringLiteral("//h/p")), p));
        const QUrl url(QStringLiteral("zan://user:secret@h/p"));
        QVERIFY(ZanDbus::invoke(bus.get(), url, nullptr, nullptr));
        QCOMPARE(p->lastUrl, url); // the subscriber still gets the whole URL
        // The user name stays in the trace; only the password is taken out.
        QCOMPARE(log.texts(8), QStringList{QStringLiteral("(>) zan://user@h/p")});
    }

    // Many threads invoke one subscriber while others bind, use and drop their own, and
    // broadcast: every request to a live subscriber arrives exactly once.
    void concurrentInvokeBindAndDrop()
    {
        LogCapture log(12);
        auto bus = makeBus(&log);
        ZanDbus* dbus = bus.get();

        // Tells the two kinds of request apart by the host, which a broadcast URL lacks. It
        // answers true to both, so any false from invoke() means that the request did not arrive.
        struct Counting : ZanDbusSubscriber
        {
            std::atomic<int> directed{0};
            std::atomic<int> broadcasts{0};
            bool invoked(const QUrl& url, QJsonObject*, QJsonObject*) override
            {
                if (url.host().isEmpty())
                    ++broadcasts;
                else
                    ++directed;
                return true;
            }
        };
        auto target = QSharedPointer<Counting>::create();
        QVERIFY(ZanDbus::bind(dbus, QUrl(QStringLiteral("//target/x")), target));

        const int invokers = 6, invokes = 4000;
        const int churners = 4, rounds = 600, perRound = 3;
        const int broadcasters = 2, broadcastsEach = 150;
        std::atomic<int> failures{0};
        // All twelve threads, 6 + 4 + 2, wait here until every one has been started, so that they
        // overlap instead of running one after the other.
        QSemaphore start;
        QSemaphore done;
        std::vector<std::unique_ptr<QThread>> threads;

        for (int t = 0; t < invokers; ++t) {
            threads.emplace_back(QThread::create([&] {
                start.acquire();
                const QUrl url(QStringLiteral("//target/x"));
                for (int i = 0; i < invokes; ++i) {
                    if (!ZanDbus::invoke(dbus, url, nullptr, nullptr))
                        ++failures;
                }
                done.release();
            }));
        }
        for (int t = 0; t < churners; ++t) {
            threads.emplace_back(QThread::create([&, t] {
                start.acquire();
                for (int r = 0; r < rounds; ++r) {
                    auto own = QSharedPointer<Counting>::create();
                    // Eight addresses per thread are used in turn, so from the ninth round on a
                    // bind meets an address that an earlier subscriber has used.
                    const QUrl url(QStringLiteral("//churn%1/s%2").arg(t).arg(r % 8));
                    // Also competes for the target's host address, which must never win.
                    if (!ZanDbus::bind(dbus, url, own) ||
                        !ZanDbus::bind(dbus, QUrl(QStringLiteral("//target")), own))
                        ++failures;
                    for (int i = 0; i < perRound; ++i) {
                        if (!ZanDbus::invoke(dbus, url, nullptr, nullptr))
                            ++failures;
                    }
                    // Broadcasts may reach `own` at any moment but are counted apart, so this
                    // number stays exact. `own` is bound at //target too; a request for //target/x
                    // that fell back to the host would show up here as one too many.
                    if (own->directed != perRound)
                        ++failures;
                    if (r % 50 == 0)
                        ZanDbus::findAll(dbus, QRegularExpression(QStringLiteral("^//churn")));
                    // A broadcast that is calling the subscriber right now keeps it alive
                    // until that call returns; once it has gone, nothing reaches it.
                    QWeakPointer<Counting> weak = own;
                    own.reset();
                    QDeadlineTimer deadline(TestTimeout);
                    while (!weak.isNull() && !deadline.hasExpired())
                        QThread::yieldCurrentThread();
                    // There is no entry for the host //churnN alone, so once the subscriber is
                    // gone no fallback can answer in its place.
                    if (!weak.isNull() || ZanDbus::invoke(dbus, url, nullptr, nullptr))
                        ++failures;
                }
                done.release();
            }));
        }
        std::atomic<int> broadcastsSent{0};
        for (int t = 0; t < broadcasters; ++t) {
            threads.emplace_back(QThread::create([&] {
                start.acquire();
                for (int i = 0; i < broadcastsEach; ++i) {
                    ++broadcastsSent;
                    // Always true as long as the target is reached, whatever happens to the churn
                    // subscribers during the walk.
                    if (!ZanDbus::invoke(dbus, QUrl(QStringLiteral("/ping")), nullptr, nullptr))
                        ++failures;
                }
                done.release();
            }));
        }
        for (auto& thread : threads)
            thread->start();
        start.release(int(threads.size()));
        QVERIFY(done.tryAcquire(int(threads.size()), 120000));
        for (auto& thread : threads)
            QVERIFY(thread->wait(TestTimeout));

        QCOMPARE(failures.load(), 0);
        // 6 threads with 4000 calls each make 24000 directed requests. The 2 × 150 = 300
        // broadcasts are compared separately, and both counts are read only after the threads have
        // been joined.
        QCOMPARE(target->directed.load(), invokers * invokes);
        QCOMPARE(target->broadcasts.load(), broadcastsSent.load());
        // The trace must be complete under concurrency as well: one line for each of the 24000
        // requests.
        QCOMPARE(log.texts(8).count(QStringLiteral("(>) //target/x")), invokers * invokes);
    }

    // Fifteen threads call sixteen URLs each, bound to a subscriber of their own, while other
    // threads bind and drop thousands of subscribers (the table grows and shrinks, its roots and
    // generations change under the callers) and rebind the callers' addresses to the same
    // subscribers: no call is lost or made twice, and the request counts agree.
    void bindAndDropWhileCalling()
    {
        auto bus = makeBus();
        ZanDbus* dbus = bus.get();
        const int callers = 15, urls = 16, rounds = 600;
        const int churners = 2, binds = 3000;

        struct PerUrl : ZanDbusSubscriber
        {
            // One counter per URL, so `urls` must not exceed 16.
            std::atomic<int> calls[16] = {};
            bool invoked(const QUrl& url, QJsonObject*, QJsonObject*) override
            {
                // The path /u7 without its first two characters gives 7, the index that
                // callerUrl() put there.
                ++calls[url.path().mid(2).toInt()];
                return true;
            }
        };
        const auto callerUrl = [](int caller, int i) {
            return QUrl(QStringLiteral("//caller%1/u%2").arg(caller).arg(i));
        };
        std::vector<QSharedPointer<PerUrl>> subscribers;
        for (int c = 0; c < callers; ++c) {
            subscribers.push_back(QSharedPointer<PerUrl>::create());
            for (int i = 0; i < urls; ++i)
                QVERIFY(ZanDbus::bind(dbus, callerUrl(c, i), subscribers.back()));
        }

        std::atomic<int> failures{0};
        QSemaphore start, done;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back(QThread::create([&, c] {
                // Each thread builds its 16 URL objects once and calls each 600 times, so the same
                // objects are used again while the table changes beneath them.
                std::vector<QUrl> own;
                for (int i = 0; i < urls; ++i)
                    own.push_back(callerUrl(c, i));
                start.acquire();
                for (int r = 0; r < rounds; ++r) {
                    for (const QUrl& url : own) {
                        if (!ZanDbus::invoke(dbus, url, nullptr, nullptr))
                            ++failures;
                    }
                }
                done.release();
            }));
        }
        for (int t = 0; t < churners; ++t) {
            threads.emplace_back(QThread::create([&, t] {
                start.acquire();
                // Holds the only lasting references to the churn subscribers. When the thread
                // function ends the list goes, and every subscriber still in it expires.
                QList<QSharedPointer<Subscriber>> held;
                for (int b = 0; b < binds; ++b) {
                    held.append(QSharedPointer<Subscriber>::create());
                    if (!ZanDbus::bind(dbus, QUrl(QStringLiteral("//churn%1/s%2").arg(t).arg(b)),
                                       held.last()))
                        ++failures;
                    if (b % 10 == 0) {
                        // Every tenth bind renews the address of some caller. With b = 120, c is
                        // 12 and the URL index 120 % 16 = 8, so //caller12/u8 is bound again to
                        // the subscriber it already had.
                        const int c = (b / 10) % callers;
                        if (!ZanDbus::bind(dbus, callerUrl(c, b % urls), subscribers[size_t(c)]))
                            ++failures;
                    }
                    // Drops the older half now and then; the next directed request or listing
                    // that meets one removes it.
                    if (held.size() == 200) {
                        held.erase(held.begin(), held.begin() + 100);
                        // The list first reaches 200 at b = 199; binds 0 to 99 are dropped, and b
                        // - 199 to b - 100 is exactly that range. At b = 299 it is 100 to 199.
                        // Every third one is met by a request, which must answer false, and the
                        // listing below meets the rest.
                        for (int gone = b - 199; gone <= b - 100; gone += 3) {
                            if (ZanDbus::invoke(dbus, QUrl(QStringLiteral("//churn%1/s%2").arg(t).arg(gone)),
                                                nullptr, nullptr))
                                ++failures;
                        }
                        ZanDbus::findAll(dbus, QRegularExpression(QStringLiteral("^//churn%1/").arg(t)));
                    }
                }
                done.release();
            }));
        }
        for (auto& thread : threads)
            thread->start();
        start.release(int(threads.size()));
        // Kept in a variable so that the threads are joined before the test can end on a timeout.
        const bool finished = done.tryAcquire(int(threads.size()), 12 * TestTimeout);
        for (auto& thread : threads)
            QVERIFY(thread->wait(TestTimeout));
        QVERIFY(finished);

        QCOMPARE(failures.load(), 0);
        QHash<QString, QPair<quint64, quint64>> counts;
        const QJsonArray addresses = bus->status().value(QStringLiteral("addresses")).toArray();
        for (const QJsonValue& address : addresses) {
            const QJsonObject entry = address.toObject();
            // JSON numbers are doubles, which hold counts of this size exactly.
            counts.insert(entry.value(QStringLiteral("address")).toString(),
                          {quint64(entry.value(QStringLiteral("served")).toDouble()),
                           quint64(entry.value(QStringLiteral("failed")).toDouble())});
        }
        for (int c = 0; c < callers; ++c) {
            for (int i = 0; i < urls; ++i) {
                QCOMPARE(subscribers[size_t(c)]->calls[i].load(), rounds);
                // The bus must report 600 served and 0 failed for each address. Some of these
                // addresses were bound again during the run, so the count has to survive a rebind
                // to the same subscriber.
                QCOMPARE(counts.value(QStringLiteral("//caller%1/u%2").arg(c).arg(i)),
                         (QPair<quint64, quint64>(rounds, 0)));
            }
        }
        // The churn subscribers went with their threads; the callers' addresses all stay.
        QVERIFY(ZanDbus::findAll(dbus, QRegularExpression(QStringLiteral("^//churn"))).isEmpty());
        // 15 callers with 16 URLs each leave 240 addresses.
        QCOMPARE(ZanDbus::findAll(dbus, QRegularExpression(QStringLiteral("^//caller"))).size(),
                 callers * urls);
    }

    // A directed invoke and find take no lock on the table: they complete while a bind holds
    // it (blocked in its log line).
    void invokeAndFindWhileTableLocked()
    {
        struct BlockingLogger : ZanLogger
        {
            // `entered` tells the test that the bind has reached its log line; `release` lets it
            // go on.
            QSemaphore entered, release;

        protected:
            bool info0() override { return false; }
            void info0(const QString&) override {}
            bool debug0() override { return false; }
            void debug0(const QString&) override {}
            bool warning0() override { return false; }
            void warning0(const QString&) override {}
            bool critical0() override { return false; }
            void critical0(const QString&) override {}
            void fatal0(const QString&) override {}
            int log0(const QString&) override { return 0; }
            // Includes the bits 4 and 8 that the bus uses for its lines, so that the bind below
            // does write one.
            int log0(int) override { return 0xff; }
            void log0(int, int, const QString& text) override
            {
                // Blocks for this one address only. The bind and the request for //ready/x write
                // lines too, and the first of them is made by the test's own thread, which nobody
                // could release.
                if (text.contains(QLatin1String("//blocker"))) {
                    entered.release();
                    release.acquire();
                }
            }
        } logger;
        auto bus = makeBus();
        bus->setProperty("zanLogger", QVariant::fromValue<ZanLogger*>(&logger));
        ZanDbus* dbus = bus.get();
        auto ready = QSharedPointer<Subscriber>::create();
        QVERIFY(ZanDbus::bind(dbus, QUrl(QStringLiteral("//ready/x")), ready));

        std::unique_ptr<QThread> binder(QThread::create([&] {
            // The subscriber is a temporary and expires as soon as the bind has returned. The
            // address can still be found at the end of the test, because find() does not look
            // whether the subscriber lives.
            ZanDbus::bind(dbus, QUrl(QStringLiteral("//blocker/x")), QSharedPointer<Subscriber>::create());
        }));
        binder->start();
        // From here on the binder is known to be inside the log call, and stays there until the
        // release below.
        QVERIFY(logger.entered.tryAcquire(1, TestTimeout));
        QSemaphore answered;
        std::atomic<bool> results{false};
        std::unique_ptr<QThread> caller(QThread::create([&] {
            results = ZanDbus::invoke(dbus, QUrl(QStringLiteral("//ready/x")), nullptr, nullptr) &&
                      ZanDbus::find(dbus, QUrl(QStringLiteral("//ready/x")));
            answered.release();
        }));
        caller->start();
        // Only noted here and checked later: the binder has to be released first, or a failing
        // check would leave the test while that thread still waits in the logger.
        const bool unblocked = answered.tryAcquire(1, TestTimeout);
        logger.release.release();
        QVERIFY(binder->wait(TestTimeout));
        QVERIFY(unblocked);
        QVERIFY(caller->wait(TestTimeout));
        QVERIFY(results);
        QVERIFY(ZanDbus::find(dbus, QUrl(QStringLiteral("//blocker/x"))));
    }

    // The bus wired as a service: created by name, reached through a ZanDbus* property,
    // logging through the wired default logger.
    void wiredThroughEmitter()
    {
        LogCapture log(0); // only the handler; the wired logger below writes the lines
        Wiring wiring(QJsonObject{{QStringLiteral("logger"), debugLogger(12)}}, {ZanDefaultLogger::TypeName});
        QVERIFY(wiring.complete());

        // A QPointer turns null when the object is destroyed, which the last check of this test
        // relies on.
        QPointer<QObject> created = wiring.make(ZanDefaultDbus::TypeName);
        QVERIFY(qobject_cast<ZanDefaultDbus*>(created));
        QCOMPARE(created->property("zanEmitter").value<ZanEmitter*>(), nullptr);

        BusClient client;
        // Writes the service into the client's zanDbus property; the client has no other way to
        // obtain it.
        ZanEmitter::inject(wiring.emitter.data(), &client);
        QVERIFY(client.dbus);
        QVERIFY(dynamic_cast<ZanDbusDelegate*>(client.dbus)); // the delegate, not the bus itself

        auto subscriber = QSharedPointer<Subscriber>::create(QStringLiteral("s"));
        QVERIFY(ZanDbus::bind(client.dbus, QUrl(QStringLiteral("//service/a")), subscriber));
        QJsonObject reply;
        QVERIFY(ZanDbus::invoke(client.dbus, QUrl(QStringLiteral("//service/a")), nullptr, &reply));
        QCOMPARE(reply.value(QStringLiteral("s")), QJsonValue(true));
        QCOMPARE(log.texts(4), QStringList{QStringLiteral("(+) //service/a")});
        QCOMPARE(log.texts(8), QStringList{QStringLiteral("(>) //service/a")});
        QCOMPARE(log.lines().size(), 2);

        // A broadcast subscriber injects an object whose accessor subscribes on the bus: the
        // emitter lock, then the bus lock, as in every injection; the broadcast holds neither.
        BusClient late;
        late.subscriber = QSharedPointer<Subscriber>::create(QStringLiteral("late"));
        late.subscribeAt = QUrl(QStringLiteral("//late"));
        // Reacts to broadcasts alone, recognised by the missing host, so a directed request does
        // not inject `late` again.
        subscriber->handler = [&](const QUrl& url, QJsonObject*, QJsonObject*) {
            if (url.host().isEmpty())
                ZanEmitter::inject(wiring.emitter.data(), &late);
            return true;
        };
        QVERIFY(ZanDbus::invoke(client.dbus, QUrl(QStringLiteral("/shutdown")), nullptr, nullptr));
        QVERIFY(ZanDbus::find(client.dbus, QUrl(QStringLiteral("//late"))));
        QVERIFY(ZanDbus::invoke(client.dbus, QUrl(QStringLiteral("//late")), nullptr, nullptr));
        // One call, the directed one. The broadcast during which `late` subscribed had begun
        // before it was bound and did not include it.
        QCOMPARE(late.subscriber->calls.load(), 1);

        wiring.shutdown();
        QVERIFY(!created); // the bus lived as long as its delegate
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file has to be included below
// because classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ZanDefaultDbus)
#include "tst_zandefaultdbus.moc"
