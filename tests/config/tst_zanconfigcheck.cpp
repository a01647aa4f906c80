// SPDX-License-Identifier: MIT
// The check of a configuration against the description of its keys: each thing wrong gives
// exactly its one message, a configuration that is fine gives none. Folders are real ones in
// a temporary folder; relative ones are taken from the test's own folder, as the loader does.
#include <zanbase/ZanConfigCheck.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>

namespace {

using K = ZanConfigCheck::Kind;

// A host's own section: a list of jobs, each of which needs its "every".
const QVector<ZanConfigCheck::Key> hostKeys{
    {"myhost", "", K::Object, "an object", nullptr, "ignored", false, false, "the host"},
    {"myhost", "jobs", K::Array, "an array of jobs", "[]", "no jobs", false, false, "jobs"},
    {"myhost", "jobs[]", K::Object, "an object", nullptr, "the job is skipped", false, false, "one job"},
    {"myhost", "jobs[].every", K::Positive, "a whole number above 0", nullptr, "the job is skipped", false,
     true, "its period"},
};

} // namespace

// Most cases are table rows: a group of functions adds JSON text and the exact messages expected
// for it, and findings() runs the check once for each row. The temporary folder lives as long as
// the test object and is shared by all the rows, so a row may only name things in it that
// initTestCase() makes, or things that must stay absent.
class tst_ZanConfigCheck : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // `text` with @DIR@ for the temporary folder and @APP@ for the application's folder.
    QString placed(QString text) const
    {
        // Applied to the JSON and to the expected messages alike, so that a path reads the same in
        // both, although neither folder is known before the test runs.
        return text.replace(QLatin1String("@DIR@"), dir.path())
            .replace(QLatin1String("@APP@"), QCoreApplication::applicationDirPath());
    }

    // The JSON is written with ' for ", which it never holds otherwise.
    void row(const char* name, const char* json, std::initializer_list<const char*> messages = {})
    {
        // With no messages given the list stays empty, which in findings() means that the
        // configuration must give no finding at all.
        QStringList expected;
        for (const char* message : messages)
            expected.append(placed(QString::fromUtf8(message)));
        // Quotes are exchanged before the folders are put in, so an apostrophe in a folder's path
        // survives. The messages are not exchanged: some hold a real ' such as '-' and '_'.
        QTest::newRow(name) << placed(QString::fromUtf8(json).replace(QLatin1Char('\''), QLatin1Char('"')))
                            << expected;
    }

    void fineRows()
    {
        row("an empty configuration", "{}");
        // Holds the lowest values still allowed: 0 for keep-versions and stop-grace, 1 for timeout
        // and every. An empty add-path is fine too, unlike an empty servers list. The myhost
        // section passes only because findings() hands hostKeys to the check.
        row("every section, every key right",
            "{"
            "'logger': {'debug': 1, 'info': 0, 'warning': 1, 'critical': 1, 'fatal': 1, "
            "'log': {'zanbase': 15, 'zanscheduler': 1}}, "
            "'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'load-list': ['greeter'], "
            "'add-library-path': ['@DIR@'], 'add-path': [], 'keep-versions': 0}, "
            "'filesystem': {'temporary-folder': '@DIR@/tmp', 'temporary-fn-template': 'app'}, "
            "'scheduler': {'stop-grace': 0}, "
            "'nats': {'servers': ['nats://127.0.0.1:4222'], 'node': 'n-1_a', 'subject-prefix': 'zan.test', "
            "'export': ['greeter'], 'import': ['far'], 'broadcast': ['/reload'], 'timeout': 1, "
            "'user': 'u', 'password': 'p', 'token': 't', 'credentials': 'c', "
            "'tls': {'ca': 'a', 'cert': 'b', 'key': 'c'}}, "
            "'myhost': {'jobs': [{'every': 1}]}}");
        // A key starting with # is passed over at every depth tried here: top level, section, the
        // log object and an array entry. Its value may have any type, even text where the
        // neighbours must be numbers.
        row("comments anywhere", "{'# top': 1, 'logger': {'# a': [], 'log': {'# bits': '1 libraries'}},"
                                 "'myhost': {'jobs': [{'# x': 0, 'every': 2}]}}");
        row("a relative folder is taken from the application's folder",
            "{'loader': {'deployed': '.', 'hot-deploy': '..'}}");
    }

    void unknownRows()
    {
        // Both folders are given because a loader section without them has its default folders
        // checked, which would add findings to the one wanted here.
        row("unknown key near a known one",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@',"
            "'load-lst': []}}",
            {"loader.load-lst: unknown key; did you mean load-list?"});
        row("unknown key near none", "{'scheduler': {'frobnicate': 1}}",
            {"scheduler.frobnicate: unknown key"});
        row("unknown section near a known one", "{'loadr': {}}",
            {"loadr: unknown section; did you mean loader?"});
        row("unknown section near none", "{'zzz': 1}", {"zzz: unknown section"});
        // Counted letter by letter, debgu differs from debug in two places; the swap must still
        // lead to the suggestion.
        row("two letters swapped are one slip", "{'logger': {'debgu': 1}}",
            {"logger.debgu: unknown key; did you mean debug?"});
        // Most of a short name would have to change: it is a name of its own, not a slip.
        row("a short name is not taken for a known one", "{'logger': {'lo': 1}}", {"logger.lo: unknown key"});
        // servers is present only to satisfy the required key of nats; without it a second finding
        // would appear.
        row("unknown key in a nested object", "{'nats': {'servers': ['s'], 'tls': {'crt': 'x'}}}",
            {"nats.tls.crt: unknown key; did you mean cert?"});
        // Entries count from 0, so [1] is the second job. It has its every as well, otherwise the
        // missing key would be reported beside the misspelt one.
        row("unknown key in an entry of an array",
            "{'myhost': {'jobs': [{'every': 1}, {'every': 1, 'evry': 2}]}}",
            {"myhost.jobs[1].evry: unknown key; did you mean every?"});
    }

    void wrongTypeRows()
    {
        row("a string for a list",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'load-list': 'counter'}}",
            {"loader.load-list: expected an array of library names, found \"counter\"; ignored: nothing is "
             "loaded at start"});
        // Not a second finding for the default folder: the value is what is wrong.
        row("a number for a folder", "{'loader': {'deployed': 5, 'hot-deploy': '@DIR@'}}",
            {"loader.deployed: expected a folder that exists, found 5; \"deployed\" is used"});
        row("a string for milliseconds", "{'scheduler': {'stop-grace': 'soon'}}",
            {"scheduler.stop-grace: expected a whole number of milliseconds, 0 or more, found \"soon\"; 5000 "
             "is used"});
        // A JSON boolean is not accepted as a number, even for a key that only switches something
        // on or off.
        row("a boolean for a level switch", "{'logger': {'debug': true}}",
            {"logger.debug: expected a number: 0 off, any other on, found true; ignored: the switch stays as "
             "it is"});
        row("a string for a level mask", "{'logger': {'log': {'zanbase': 'all'}}}",
            {"logger.log.zanbase: expected a number, the level mask, found \"all\"; ignored: the name is not "
             "in the "
             "level table"});
        // A section of the wrong type gives one finding for itself and none for the keys it would
        // have held.
        row("a section that is no object", "{'loader': 'plugins'}",
            {"loader: expected an object, found \"plugins\"; the loader runs without deployed folder, load "
             "list or "
             "hot deploy"});
        row("an entry that is no string",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'load-list': [5]}}",
            {"loader.load-list[0]: expected a library name, found 5; left out"});
        // The value found is shown as compact JSON. The skipped entry is not searched further, so
        // its required every is not reported as missing.
        row("an entry that is no object", "{'myhost': {'jobs': [[1]]}}",
            {"myhost.jobs[0]: expected an object, found [1]; the job is skipped"});
        row("a name with a space", "{'nats': {'servers': ['s'], 'node': 'a b'}}",
            {"nats.node: expected a name of letters, digits, '-' and '_', found \"a b\"; the bridge stays "
             "off"});
        // The value is cut with its opening quote counted: the quote, 56 digits and three dots
        // make 60 characters, and the closing quote is lost.
        row("a long value is cut short",
            "{'scheduler': {'stop-grace': "
            "'0123456789012345678901234567890123456789012345678901234567890123456789'}}",
            {"scheduler.stop-grace: expected a whole number of milliseconds, 0 or more, found "
             "\"01234567890123456789012345678901234567890123456789012345..."
             "; 5000 is used"});
        // A null is a value of the wrong type, not a missing key. The findings are expected with
        // stop first although the JSON names stop-grace first: QJsonObject keeps its keys sorted,
        // and findings() compares the order too.
        row("each wrong key one finding", "{'scheduler': {'stop-grace': null, 'stop': 1}}",
            {"scheduler.stop: unknown key",
             "scheduler.stop-grace: expected a whole number of milliseconds, 0 or "
             "more, found null; 5000 is used"});
    }

    void rangeRows()
    {
        row("a negative count",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'keep-versions': -1}}",
            {"loader.keep-versions: expected a whole number, 0 or more, found -1; every version is kept"});
        row("a fraction for a count",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'keep-versions': 1.5}}",
            {"loader.keep-versions: expected a whole number, 0 or more, found 1.5; every version is kept"});
        row("zero where it must be above 0", "{'nats': {'servers': ['s'], 'timeout': 0}}",
            {"nats.timeout: expected a whole number of milliseconds above 0, found 0; 5000 is used"});
        // 2147483648 is one more than the largest 32-bit int, 2147483647. The message must show
        // all its digits, not a rounded or exponent form.
        row("past the range of an int", "{'scheduler': {'stop-grace': 2147483648}}",
            {"scheduler.stop-grace: expected a whole number of milliseconds, 0 or more, found 2147483648; "
             "5000 is "
             "used"});
        // A required key counts as missing only once its section is there: the empty configuration
        // has no nats and gives no finding. The message has no "found" part, since there is no
        // value to show.
        row("a required key missing", "{'nats': {'node': 'n'}}",
            {"nats.servers: missing; expected an array of server URLs; the bridge stays off"});
        row("a required list empty", "{'nats': {'servers': []}}",
            {"nats.servers: expected an array of server URLs, found []; the bridge stays off"});
        row("a required key of an entry missing", "{'myhost': {'jobs': [{}]}}",
            {"myhost.jobs[0].every: missing; expected a whole number above 0; the job is skipped"});
    }

    void folderRows()
    {
        // The message names the value as written and then the folder it was resolved to; for an
        // absolute path the two are the same.
        row("a deployed folder that is not there",
            "{'loader': {'deployed': '@DIR@/none', 'hot-deploy': '@DIR@'}}",
            {"loader.deployed: expected a folder that exists, found \"@DIR@/none\" (no folder at "
             "@DIR@/none); "
             "nothing is loaded: the load list and hot deploy are skipped"});
        row("a file is no folder", "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@/file'}}",
            {"loader.hot-deploy: expected a folder that exists, found \"@DIR@/file\" (no folder at "
             "@DIR@/file); "
             "nothing is hot-deployed"});
        // Relies on there being no folder named hot-deploy beside the test program, as the next
        // row does for deployed. Creating either one there makes its row fail.
        row("a default folder that is not there", "{'loader': {'deployed': '@DIR@'}}",
            {"loader.hot-deploy: expected a folder that exists, found none, so the default \"hot-deploy\" "
             "(no "
             "folder at @APP@/hot-deploy); nothing is hot-deployed"});
        row("an empty folder name takes the default", "{'loader': {'deployed': '', 'hot-deploy': '@DIR@'}}",
            {"loader.deployed: expected a folder that exists, found \"\", so the default \"deployed\" (no "
             "folder at "
             "@APP@/deployed); nothing is loaded: the load list and hot deploy are skipped"});
        row("a library path that is not there",
            "{'loader': {'deployed': '@DIR@', 'hot-deploy': '@DIR@', 'add-library-path': ['@DIR@', "
            "'@DIR@/gone']}}",
            {"loader.add-library-path[1]: expected a folder that exists, found \"@DIR@/gone\" (no folder at "
             "@DIR@/gone); left out"});
    }

private Q_SLOTS:
    // Qt Test runs this once before the other test functions and skips them if it fails. The file
    // made here is the one the row "a file is no folder" points at; opening it for writing is
    // enough to create it.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    void findings_data()
    {
        // The columns must be added before any row, and in the order in which row() streams its
        // values: the JSON, then the messages.
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("messages");
        fineRows();
        unknownRows();
        wrongTypeRows();
        rangeRows();
        folderRows();
    }

    void findings()
    {
        QFETCH(QString, json);
        QFETCH(QStringList, messages);
        QJsonParseError error;
        // Parsed by Qt directly, so that the check is tested apart from ZanConfigCheck::parse().
        // Broken JSON would give an empty object, which has no findings, hence the comparison of
        // the error before the check runs.
        const QJsonObject configuration = QJsonDocument::fromJson(json.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList found;
        const QVector<ZanConfigCheck::Finding> findings = ZanConfigCheck::check(configuration, hostKeys);
        for (const ZanConfigCheck::Finding& finding : findings) {
            // The path is also a field of its own in a finding; it must be the same one the
            // message opens with.
            QVERIFY2(finding.message.startsWith(finding.path + QLatin1String(": ")),
                     qPrintable(finding.message));
            found.append(finding.message);
        }
        // Comparing whole lists catches a surplus finding, a lacking one and a changed order.
        QCOMPARE(found, messages);
    }

    // Without its host's keys, a host's section is one the library does not know.
    void hostKeysAreAdded()
    {
        const QJsonObject configuration{{QStringLiteral("myhost"), QJsonObject()}};
        QCOMPARE(ZanConfigCheck::check(configuration, hostKeys).size(), 0);
        const QVector<ZanConfigCheck::Finding> findings = ZanConfigCheck::check(configuration);
        // QCOMPARE leaves the function on failure, so first() is never called on an empty list.
        QCOMPARE(findings.size(), 1);
        QCOMPARE(findings.first().message, QStringLiteral("myhost: unknown section"));
    }

    // The form of the error column decides how parse() compares: empty means success, an ending of
    // ": " means a place that more text must follow, and anything else must match in full.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("an object") << QByteArray("{\"a\": 1}") << QString();
        QTest::newRow("on the fourth line") << QByteArray("{\n  \"logger\": {\n    \"debug\": 1,\n  ]\n}\n")
                                            << QStringLiteral("line 4, column 3: ");
        QTest::newRow("at the start of a line") << QByteArray("{\n]") << QStringLiteral("line 2, column 1: ");
        // The x is the 13th character but starts at the 15th byte, as each of the two accented
        // letters takes two bytes in UTF-8.
        QTest::newRow("a column counts characters, not bytes")
            << QByteArray("{\"a\": \"\xc3\xa9\xc3\xa9\", x}") << QStringLiteral("line 1, column 13: ");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("line 1, column 1: ");
        QTest::newRow("not an object") << QByteArray("[1, 2]") << QStringLiteral("not a JSON object");
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        // Filled beforehand to prove that a successful parse clears the text instead of leaving it
        // alone.
        QString found = QStringLiteral("left from before");
        const QJsonObject object = ZanConfigCheck::parse(text, &found);
        if (error.isEmpty()) {
            QCOMPARE(found, QString());
            QCOMPARE(object, QJsonDocument::fromJson(text).object());
        } else {
            QVERIFY2(found.startsWith(error), qPrintable(found));
            // Qt's own words for what did not fit follow the place.
            if (error.endsWith(QLatin1String(": ")))
                QVERIFY2(found.size() > error.size(), qPrintable(found));
            else
                QCOMPARE(found, error);
            QCOMPARE(object, QJsonObject());
        }
    }

    // One row a key, each of seven cells: a bar in a text is written as text, not as a cell.
    void markdownTableHasOneRowPerKey()
    {
        QVector<ZanConfigCheck::Key> keys = ZanConfigCheck::keys();
        // Appended last so that its row is the last line. Its text holds a bar, and its null
        // default must leave an empty cell.
        keys.append({"s", "k", K::Text, "a | b", nullptr, nullptr, true, true, "m"});
        const QStringList lines =
            ZanConfigCheck::markdownTable(keys).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Two lines more than keys: the heading and the rule beneath it, which is why the first
        // key is at index 2 below.
        QCOMPARE(lines.size(), keys.size() + 2);
        for (const QString& line : lines) {
            QString cells = line;
            // Escaped bars are taken out first, so that only the ones that bound cells are
            // counted; seven of them enclose six cells.
            cells.remove(QLatin1String("\\|"));
            QVERIFY2(cells.count(QLatin1Char('|')) == 7, qPrintable(line));
        }
        QCOMPARE(lines.last(), QStringLiteral("| `s.k` | a \\| b, required |  | the default | taken | m |"));
        QVERIFY(lines.at(2).startsWith(QLatin1String("| `logger` | an object |")));
    }
};

// Creates a QCoreApplication without a GUI, which applicationDirPath() in placed() needs. The moc
// file is included below because the class with Q_OBJECT is defined in this source file, not in a
// header.
QTEST_GUILESS_MAIN(tst_ZanConfigCheck)
#include "tst_zanconfigcheck.moc"
