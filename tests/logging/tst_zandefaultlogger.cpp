// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"
#include "support/metatypes.h"
#include "support/restorers.h"
#include "support/wiring.h"

#include <zanbase/ZanConfigDelegate.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanLoggerDelegate.h>
#include <zanbase/ZanNamedLogger.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>

namespace {

// Text that does not parse gives a null document, whose object() is empty, so a typo in a test's
// table shows up as a section without entries, not as an error here.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// A "log" table with comments, and names whose values are no mask or a mask of any sign.
const char* const commentsAndOtherTypes =
    R"({"log": {"zanbase": 15, "": 4, "#": 1, "#zanbase": 8, "#x": "text", "str": "3", "yes": true,
                "nil": null, "obj": {}, "arr": [1], "half": 0.5, "zero": 0, "minus": -1, "Zanbase": 2}})";

// A stamp in this format is 23 characters long: 10 for the date, 1 space, 12 for the time with
// milliseconds. The tests cut stamps out of a line with mid(1, 23), so the two must change
// together.
const QString stampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");

} // namespace

// Target for wiredThroughEmitter: the emitter finds the zanLogger property by its type and writes
// it, and the test then reads the pointer from the public field. The pointer is not owned.
class Consumer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanLogger* zanLogger READ zanLogger WRITE setZanLogger)

public:
    ZanLogger* zanLogger() const { return logger; }
    void setZanLogger(ZanLogger* value) { logger = value; }
    ZanLogger* logger = nullptr;
};

// Qt Test runs the slots in the order they are declared and calls a slot once for each row of the
// "_data" slot of the same name. The level switches under test belong to the process-wide default
// logging category, so a test sets the state it starts from instead of relying on what an earlier
// one left.
class tst_ZanDefaultLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs first, before anything in this process has used the class.
    void typeNameKnownAtLoad()
    {
        // The lookup goes by the name's text alone. Keep this slot first: a later test that uses
        // the class could register the type itself and hide that it was not registered at load.
        const QMetaType type = metaTypeNamed("ZanDefaultLogger*");
        QVERIFY(type.isValid());
        QVERIFY(type.flags() & QMetaType::PointerToQObject);
        QCOMPARE(type.metaObject(), &ZanDefaultLogger::staticMetaObject);
        QCOMPARE(QByteArray(ZanDefaultLogger::TypeName), QByteArray("ZanDefaultLogger*"));
    }
    void switches_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("type");
        // A QJsonValue column lets a row carry a value of the wrong type, or Undefined, which
        // stands for a key left out of the section.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("initially");
        QTest::addColumn<bool>("enabled");

        const struct
        {
            const char* key;
            QtMsgType type;
        } levels[] = {{"debug", QtDebugMsg},
                      {"info", QtInfoMsg},
                      {"warning", QtWarningMsg},
                      {"critical", QtCriticalMsg}};
        for (const auto& level : levels) {
            const QString key = QLatin1String(level.key);
            // Each level gets the same nine rows, tagged for instance "debug 0 switches off". The
            // starting state is chosen so that a wrong reading shows: "true is ignored" starts
            // off, because reading true as 1 would switch the level on, and the string "0" starts
            // on, because reading it as a number would switch it off.
            auto row = [&](const char* what, const QJsonValue& value, bool initially, bool enabled) {
                QTest::addRow("%s %s", level.key, what)
                    << key << int(level.type) << value << initially << enabled;
            };
            row("0 switches off", 0, true, false);
            row("2 switches on", 2, false, true);
            row("-1 switches on", -1, false, true);
            // Starts on and must end off, which tells a fraction cut to 0 apart from a value that
            // is ignored.
            row("0.5 counts as 0", 0.5, true, false);
            row("true is ignored", true, false, false);
            row("false is ignored", false, true, true);
            row("string is ignored", QStringLiteral("0"), true, true);
            row("null is ignored", QJsonValue::Null, true, true);
            row("absent is ignored", QJsonValue::Undefined, false, false);
        }
    }
    void switches()
    {
        QFETCH(QString, key);
        QFETCH(int, type);
        QFETCH(QJsonValue, value);
        QFETCH(bool, initially);
        QFETCH(bool, enabled);

        MessageCapture capture;
        const auto level = QtMsgType(type);
        // Must come before the logger is built, since building it applies the section and would
        // otherwise have its result overwritten here.
        QLoggingCategory::defaultCategory()->setEnabled(level, initially);
        QJsonObject section;
        if (!value.isUndefined())
            section.insert(key, value);
        ConfiguredLogger logger(section);

        QCOMPARE(QLoggingCategory::defaultCategory()->isEnabled(level), enabled);
        // A '%' in the text is never read as a format, and nothing is added to it.
        const QString text = QStringLiteral("50% of %s done: %1");
        bool asked = false;
        // For each level the one-argument call asks whether it is on and the two-argument call
        // writes. Critical takes the default branch as the last of the four levels in the table;
        // fatal is tested in a child process because it ends the process.
        switch (level) {
        case QtDebugMsg:
            asked = ZanLogger::debug(logger);
            ZanLogger::debug(logger, text);
            break;
        case QtInfoMsg:
            asked = ZanLogger::info(logger);
            ZanLogger::info(logger, text);
            break;
        case QtWarningMsg:
            asked = ZanLogger::warning(logger);
            ZanLogger::warning(logger, text);
            break;
        default:
            asked = ZanLogger::critical(logger);
            ZanLogger::critical(logger, text);
            break;
        }
        QCOMPARE(asked, enabled);
        // Type and text are both compared, so a message sent at another level fails as well, and a
        // level that is off must leave the capture empty.
        const QList<MessageCapture::Message> expected =
            enabled ? QList<MessageCapture::Message>{{level, text}} : QList<MessageCapture::Message>();
        QCOMPARE(capture.messages(), expected);
    }
    void levelTable_data()
    {
        QTest::addColumn<QJsonValue>("section");
        QTest::addColumn<QStringList>("names"); // in index order
        QTest::addColumn<QList<int>>("masks");

        QTest::newRow("no logger section")
            << QJsonValue(QJsonValue::Undefined) << QStringList() << QList<int>();
        QTest::newRow("logger section not an object")
            << QJsonValue(QJsonArray{1}) << QStringList() << QList<int>();
        QTest::newRow("log not an object")
            << QJsonValue(json(R"({"log": [1, 2]})")) << QStringList() << QList<int>();
        // The text names b before a, yet a is expected at index 0 with mask 1 and b at index 1
        // with mask 2.
        QTest::newRow("two names") << QJsonValue(json(R"({"log": {"b": 2, "a": 1}})"))
                                   << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                   << QList<int>{1, 2};
        // Capitals sort before small letters, so "Zanbase" is index 0 and "zanbase" index 3. Any
        // number makes an entry: 0.5 becomes mask 0 and still takes index 1, and -1 is kept. The
        // empty name, names starting with '#' and values that are not numbers take no index.
        QTest::newRow("comments and other types")
            << QJsonValue(json(commentsAndOtherTypes))
            << QStringList{QStringLiteral("Zanbase"), QStringLiteral("half"), QStringLiteral("minus"),
                           QStringLiteral("zanbase"), QStringLiteral("zero")}
            << QList<int>{2, 0, -1, 15, 0};
    }
    void levelTable()
    {
        QFETCH(QJsonValue, section);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, masks);

        MessageCapture capture;
        ConfiguredLogger logger(section);
        // Indexes follow ascending name order, and index, name and mask agree.
        for (int i = 0; i < names.size(); ++i) {
            // log() with a name gives its index, and log() with an index gives the mask.
            QCOMPARE(ZanLogger::log(logger, names.at(i)), i);
            QCOMPARE(ZanLogger::log(logger, i), masks.at(i));
        }
        // These are checked for every row, so they must also be unknown when there is no table at
        // all.
        for (const char* unlisted : {"", "#", "#zanbase", "#x", "str", "yes", "nil", "obj", "arr", "other"})
            QCOMPARE(ZanLogger::log(logger, QLatin1String(unlisted)), -1);
        // The first index past the table, which is 0 when the table is empty. Both this and -1
        // give mask 0, so the -1 of an unknown name can be passed on without a check and simply
        // reads as switched off.
        QCOMPARE(ZanLogger::log(logger, int(names.size())), 0);
        QCOMPARE(ZanLogger::log(logger, -1), 0);
        // Reading the configuration logs nothing.
        QCOMPARE(capture.messages().size(), 0);
    }
    void namedLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("shown");

        const QString zanbase = QStringLiteral("zanbase");
        // Levels are shown in lower-case hexadecimal without a prefix or padding.
        QTest::newRow("level 10") << zanbase << 10 << QStringLiteral("a");
        QTest::newRow("level 0") << zanbase << 0 << QStringLiteral("0");
        QTest::newRow("level 255") << zanbase << 255 << QStringLiteral("ff");
        QTest::newRow("level max") << zanbase << int(0x7fffffff) << QStringLiteral("7fffffff");
        // Negative levels are shown as a sign and a magnitude, not as ffffffff.
        QTest::newRow("level -1") << zanbase << -1 << QStringLiteral("-1");
        // The magnitude 80000000 does not fit a positive int, so the level cannot be negated as an
        // int before it is formatted.
        QTest::newRow("level min") << zanbase << int(0x80000000) << QStringLiteral("-80000000");
        // Regression: a placeholder in the logger name must not take the level or the text.
        QTest::newRow("name with placeholder") << QStringLiteral("n%1%3") << 4 << QStringLiteral("4");
        QTest::newRow("non-ASCII name") << QStringLiteral("zän") << 1 << QStringLiteral("1");
    }
    void namedLine()
    {
        QFETCH(QString, name);
        QFETCH(int, level);
        QFETCH(QString, shown);

        MessageCapture capture;
        // The mask is 15 for every row, yet levels 0 and 0x80000000, which share no bit with it,
        // must be written too. This form of log() needs only a mask other than 0; it does not test
        // the level against it.
        ConfiguredLogger logger(
            QJsonObject{{QStringLiteral("debug"), 1}, {QStringLiteral("log"), QJsonObject{{name, 15}}}});
        const QString text = QStringLiteral("loaded: %1 %s 100% ü");
        const QDateTime before = QDateTime::currentDateTime();
        ZanLogger::log(logger, ZanLogger::log(logger, name), level, text);
        const QDateTime after = QDateTime::currentDateTime();

        QCOMPARE(capture.messages().size(), 1);
        QCOMPARE(capture.messages().at(0).type, QtDebugMsg);
        const QString line = capture.messages().at(0).text;
        // Skips the opening bracket. The whole line is then rebuilt around whatever stands here,
        // so the stamp needs its own check below.
        const QString stamp = line.mid(1, 23);
        QCOMPARE(line, QLatin1Char('[') + stamp + QLatin1String("] [") + name + QLatin1String("] [") + shown +
                           QLatin1String("] ") + text);
        // The stamp is the local time at which the line was written.
        const QDateTime written = QDateTime::fromString(stamp, stampFormat);
        QVERIFY2(written.isValid(), qPrintable(stamp));
        // Both bounds are inclusive because the line may be written within the same millisecond as
        // either reading.
        QVERIFY2(before <= written && written <= after, qPrintable(stamp));
    }
    void namedLineNotWritten()
    {
        MessageCapture capture;
        ConfiguredLogger logger(json(R"({"debug": 1, "log": {"on": 1, "off": 0}})"));
        // By name order "off" is index 0 and "on" is index 1, which makes 2 the first index past
        // the table.
        const int on = ZanLogger::log(logger, QStringLiteral("on"));
        const int off = ZanLogger::log(logger, QStringLiteral("off"));

        ZanLogger::log(logger, off, 1, QStringLiteral("mask 0"));
        ZanLogger::log(logger, 2, 1, QStringLiteral("past the table"));
        ZanLogger::log(logger, -1, 1, QStringLiteral("negative index"));
        QCOMPARE(capture.messages().size(), 0);

        // Named lines go out at the debug level, so switching debug off silences them too.
        ZanLogger::log(logger, on, 1, QStringLiteral("written"));
        QCOMPARE(capture.messages().size(), 1);
        // The switch is changed after the logger was configured, so both ways of writing must look
        // at the category at the time of the call and not at a remembered state.
        QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, false);
        ZanLogger::log(logger, on, 1, QStringLiteral("silenced"));
        ZanNamedLogger(logger, QStringLiteral("on")).log(1, QStringLiteral("silenced"));
        QCOMPARE(capture.messages().size(), 1);
    }
    void stampFollowsZoneChange()
    {
        // Locals are destroyed in reverse order, so this guard runs after TZ has been restored.
        // Declared the other way round, tzset() would read the test's zone again and leave it in
        // force for later tests.
        const auto resetZone = qScopeGuard([] { tzset(); }); // once TZ is back
        const RestoreEnvironment zone("TZ");

        MessageCapture capture;
        ConfiguredLogger logger(json(R"({"debug": 1, "log": {"zanbase": 1}})"));
        const ZanNamedLogger named(logger, QStringLiteral("zanbase"));
        // Writes a line and tells whether its stamp shows the UTC time of the moment plus `offset`
        // seconds.
        auto stampShows = [&](int offset) {
            // Each call looks at message 0, so lines from earlier tries must be gone.
            capture.clear();
            const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(offset);
            named.log(1, QStringLiteral("x"));
            const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(offset);
            const QDateTime read =
                QDateTime::fromString(capture.messages().value(0).text.mid(1, 23), stampFormat);
            // The digits of the stamp are taken as UTC, which keeps the comparison free of Qt's
            // own idea of the local zone. With nine hours' offset, a line written at 03:00 UTC is
            // stamped 12:00, and the bounds are 03:00 plus 32400 seconds, also 12:00.
            const QDateTime shown(read.date(), read.time(), Qt::UTC);
            return before <= shown && shown <= after;
        };

        qputenv("TZ", "UTC0");
        tzset();
        // The macro evaluates the call again until it holds, and each try writes a new line, so a
        // stamp that lags behind the change gets time to catch up.
        QTRY_VERIFY_WITH_TIMEOUT(stampShows(0), 2000);
        // Nine hours east: the stamps follow within a second.
        qputenv("TZ", "JST-9");
        tzset();
        QTRY_VERIFY_WITH_TIMEOUT(stampShows(9 * 3600), 2000);
    }
    void secondConfigChangesNothing()
    {
        MessageCapture capture;
        ConfiguredLogger logger(json(R"({"debug": 1, "info": 1, "log": {"a": 1}})"));
        // Every value differs from the first configuration, so anything taken from here would
        // show: debug and info would go off, a would read 2 and b would be found.
        ZanDefaultConfig other(json(R"({"logger": {"debug": 0, "info": 0, "log": {"a": 2, "b": 4}}})"));

        // The write reports success although the logger keeps its first configuration, so a caller
        // must read the property back to learn which one is in use.
        QVERIFY(logger.logger.setProperty("config", QVariant::fromValue<ZanConfig*>(&other)));
        QCOMPARE(logger.logger.property("config").value<ZanConfig*>(),
                 static_cast<ZanConfig*>(&logger.config));
        QVERIFY(ZanLogger::debug(logger));
        QVERIFY(ZanLogger::info(logger));
        QCOMPARE(ZanLogger::log(logger, ZanLogger::log(logger, QStringLiteral("a"))), 1);
        QCOMPARE(ZanLogger::log(logger, QStringLiteral("b")), -1);
        // A null write keeps the configuration too.
        logger.logger.setProperty("config", QVariant::fromValue<ZanConfig*>(nullptr));
        QCOMPARE(logger.logger.property("config").value<ZanConfig*>(),
                 static_cast<ZanConfig*>(&logger.config));
    }
    // Each logger's live masks are its own: a change reaches the named loggers made with that
    // logger (directly or through its delegate), already made or made later, and no other.
    void liveMasksAreEachLoggersOwn()
    {
        MessageCapture capture;
        ConfiguredLogger first(json(R"({"debug": 1, "log": {"a": 1, "b": 2}})"));
        // Name and index of "a" are the same in both loggers, so masks shared by either would show
        // up in the second one.
        ConfiguredLogger second(json(R"({"debug": 1, "log": {"a": 1}})"));
        const QSharedPointer<ZanDefaultLogger> unconfigured = QSharedPointer<ZanDefaultLogger>::create();
        ZanLoggerDelegate delegate(unconfigured);
        const ZanNamedLogger before(first, QStringLiteral("a"));
        const ZanNamedLogger other(second, QStringLiteral("a"));

        int previous = 0;
        QVERIFY(first.logger.setMask(QStringLiteral("a"), 4, &previous));
        QCOMPARE(previous, 1);
        // loggable() gives the bits the level and the mask have in common: 5 & 4 is 4 after the
        // change, while the other logger's untouched mask gives 5 & 1, which is 1.
        QCOMPARE(before.loggable(5), 4);
        QCOMPARE(ZanNamedLogger(first, QStringLiteral("a")).loggable(5), 4);
        QCOMPARE(other.loggable(5), 1);
        QCOMPARE(first.logger.masks(),
                 (QList<QPair<QString, int>>{{QStringLiteral("a"), 4}, {QStringLiteral("b"), 2}}));
        QCOMPARE(second.logger.masks(), (QList<QPair<QString, int>>{{QStringLiteral("a"), 1}}));
        // A name outside the table, and a logger without a table, refuse the change.
        QVERIFY(!first.logger.setMask(QStringLiteral("c"), 4));
        QVERIFY(!unconfigured->setMask(QStringLiteral("a"), 4));
        QVERIFY(unconfigured->masks().isEmpty());
        QVERIFY(!ZanNamedLogger(&delegate, QStringLiteral("a")).isValid());
    }
    void fatalEndsProcess()
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        // The test starts its own executable again, as a fatal message would otherwise end the
        // whole test run. main() recognises the argument.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--fatal-child")});
        QVERIFY(child.waitForFinished(60000));
        // Separates being ended by the fatal message from fatalChild() returning 0, which would
        // count as a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // The handler saw the text unchanged although every switch (fatal included) was off.
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), QStringLiteral("3 fatal: 100% %s %1\n"));
    }
    void wiredThroughEmitter()
    {
        MessageCapture capture;
        Wiring wiring;
        // The configuration has to be made before the logger, which receives it through the
        // emitter while it is being made.
        QObject* config =
            wiring.makeConfig(json(R"({"logger": {"debug": 1, "info": 0, "log": {"zanbase": 4}}})"));
        QVERIFY(config);
        QObject* logger = wiring.make(ZanDefaultLogger::TypeName);
        QVERIFY(qobject_cast<ZanDefaultLogger*>(logger));
        // The logger received the configuration's delegate before it bound itself.
        QVERIFY(dynamic_cast<ZanConfigDelegate*>(logger->property("config").value<ZanConfig*>()));

        Consumer consumer;
        QCOMPARE(wiring.inject(&consumer), &consumer);
        // Consumers are given a delegate and not the logger object itself, so the calls below also
        // check that it forwards them.
        QVERIFY(dynamic_cast<ZanLoggerDelegate*>(consumer.logger));
        QVERIFY(!ZanLogger::info(consumer.logger));

        const ZanNamedLogger named(consumer.logger, QStringLiteral("zanbase"));
        QVERIFY(named.isValid());
        // 6 & 4 is not 0, so the line is written, and it shows the full level 6, not the masked 4.
        named.log(6, QStringLiteral("through the delegate"));
        QCOMPARE(capture.messages().size(), 1);
        QVERIFY2(
            capture.messages().at(0).text.endsWith(QLatin1String("] [zanbase] [6] through the delegate")),
            qPrintable(capture.messages().at(0).text));
    }
};

// The child process of fatalEndsProcess: every switch off, then one fatal message. The
// handler prints what it sees; the process must end before the call returns.
static int fatalChild()
{
    // The crash is expected, so it should leave no core file behind.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        std::printf("%d %s\n", int(type), text.toUtf8().constData());
        // Output to a pipe is buffered and an abort does not flush it, so without this the parent
        // would read nothing.
        std::fflush(stdout);
    });
    auto logger = new ZanDefaultLogger; // never deleted: the process ends in fatal
    ZanDefaultConfig config(
        json(R"({"logger": {"debug": 0, "info": 0, "warning": 0, "critical": 0, "fatal": 0}})"));
    logger->setProperty("config", QVariant::fromValue<ZanConfig*>(&config));
    ZanLogger::fatal(logger, QStringLiteral("fatal: 100% %s %1"));
    // Reached only if the fatal call returns; the extra output then fails the parent's comparison.
    std::printf("fatal returned\n");
    return 0;
}

int main(int argc, char* argv[])
{
    // Handled before Qt Test sees the arguments, because it would reject this one as an unknown
    // option.
    if (argc == 2 && qstrcmp(argv[1], "--fatal-child") == 0)
        return fatalChild();
    QCoreApplication app(argc, argv);
    tst_ZanDefaultLogger test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zandefaultlogger.moc"
