// SPDX-License-Identifier: MIT
// The bridge's reading of its "nats" section, without a server: what it takes, what it leaves
// out with a problem said, and which problems keep the bridge off. The running bridge's own
// log lines for these are in tst_zannats.
#include "ZanNatsLink.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

// The settings as one object, so a table row names only the fields it is about.
QJsonObject asJson(const ZanNatsSettings& settings)
{
    // These keys are the ones a row's expected object has to use, and some differ from the
    // section's own: "subject-prefix" is read back as "prefix", "export" as "exports". The
    // section's nested "tls" object becomes a bool "tls" with "ca", "cert" and "key" beside it. A
    // key that is expected but not listed here reads as undefined and fails its row.
    return {{QStringLiteral("servers"), QJsonArray::fromStringList(settings.servers)},
            {QStringLiteral("node"), settings.node},
            {QStringLiteral("prefix"), settings.prefix},
            {QStringLiteral("exports"), QJsonArray::fromStringList(settings.exports)},
            {QStringLiteral("imports"), QJsonArray::fromStringList(settings.imports)},
            {QStringLiteral("broadcasts"), QJsonArray::fromStringList(settings.broadcasts)},
            {QStringLiteral("timeout"), settings.timeout},
            {QStringLiteral("claim-age"), double(settings.claimAge)},
            {QStringLiteral("user"), settings.user},
            {QStringLiteral("password"), settings.password},
            {QStringLiteral("token"), settings.token},
            {QStringLiteral("credentials"), settings.credentials},
            {QStringLiteral("tls"), settings.tls},
            {QStringLiteral("ca"), settings.ca},
            {QStringLiteral("cert"), settings.cert},
            {QStringLiteral("key"), settings.key}};
}

// JSON written with single quotes, which no value here holds, so the rows read plainly.
QJsonObject object(const QByteArray& json)
{
    // The copy is needed because replace() changes the array in place and the parameter is const.
    // Text that does not parse gives an empty object with no error, so a typo in a row's section
    // tests an empty section, and one in its expected object checks no field at all.
    return QJsonDocument::fromJson(QByteArray(json).replace('\'', '"')).object();
}

} // namespace

// Qt Test runs read() and withoutCredentials() once for each row of the _data slot of the same
// name. Each run reads into a fresh ZanNatsSettings, so rows do not depend on their order.
class tst_ZanNatsSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A row gives the section, whether read() must return true, the exact problems in order, and
    // the fields to check. Fields that "expected" leaves out are not compared, so an empty object
    // there checks only the return value and the problems.
    void read_data()
    {
        QTest::addColumn<QJsonObject>("section");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QStringList>("problems");
        QTest::addColumn<QJsonObject>("expected");

        // This text is compared whole, as are the other problems below, so a change of wording in
        // the bridge has to be made here too.
        const QString off =
            QStringLiteral("\"servers\" is not an array of server URLs: the bridge stays off");
        QTest::newRow("no servers") << QJsonObject() << false << QStringList{off} << QJsonObject();
        QTest::newRow("servers not an array")
            << object("{'servers': 'nats://a:1'}") << false << QStringList{off} << QJsonObject();
        QTest::newRow("empty server list")
            << object("{'servers': []}") << false << QStringList{off} << QJsonObject();
        // The usable servers are kept even so; nothing after them is read.
        QTest::newRow("an empty server URL")
            << object("{'servers': ['nats://a:1', ''], 'node': 'bad node'}") << false << QStringList{off}
            << object("{'servers': ['nats://a:1', ''], 'node': ''}");
        // Reading stops at the bad node: the wildcard prefix in the same section adds no second
        // problem, and "prefix" still holds its default "zan". The refused node itself stays in
        // the settings, so only the return value tells that they are unusable.
        QTest::newRow("node with a space")
            << object("{'servers': ['nats://a:1'], 'node': 'bad node', 'subject-prefix': 'a.*'}") << false
            << QStringList{QStringLiteral(
                   "\"node\" must be a name of letters, digits, '-' and '_': the bridge stays off")}
            << object("{'node': 'bad node', 'prefix': 'zan'}");
        // A node of the wrong type gets the same refusal as a bad name; the default node is only
        // for a section without the key.
        QTest::newRow("node not a string")
            << object("{'servers': ['nats://a:1'], 'node': 7}") << false
            << QStringList{QStringLiteral(
                   "\"node\" must be a name of letters, digits, '-' and '_': the bridge stays off")}
            << QJsonObject();
        const QString prefix = QStringLiteral(
            "\"subject-prefix\" must be dot-separated names without wildcards: the bridge stays off");
        // The timeout of 0 would bring a problem of its own, as the timeout rows below show. Its
        // absence here, with 5000 still in place, shows that reading ends at the prefix.
        QTest::newRow("wildcard prefix")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'subject-prefix': 'zan.*', 'timeout': 0}")
            << false << QStringList{prefix} << object("{'prefix': 'zan.*', 'timeout': 5000}");
        // Split at the dots, "a..b" gives "a", an empty part and "b"; the empty part is what gets
        // the prefix refused.
        QTest::newRow("empty prefix part")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'subject-prefix': 'a..b'}") << false
            << QStringList{prefix} << QJsonObject();

        // The expected object is built by hand because the default node is only known at run time.
        // A server URL without a scheme is accepted and kept as written.
        QTest::newRow("only servers: the defaults")
            << object("{'servers': ['nats://a:1', 'tok@b:2']}") << true << QStringList()
            << QJsonObject{{QStringLiteral("servers"),
                            QJsonArray{QStringLiteral("nats://a:1"), QStringLiteral("tok@b:2")}},
                           {QStringLiteral("node"), ZanNatsSettings::defaultNode()},
                           {QStringLiteral("prefix"), QStringLiteral("zan")},
                           {QStringLiteral("exports"), QJsonArray()},
                           {QStringLiteral("imports"), QJsonArray()},
                           {QStringLiteral("broadcasts"), QJsonArray()},
                           {QStringLiteral("timeout"), 5000},
                           {QStringLiteral("tls"), false}};
        // Exported names are lower-cased before duplicates are dropped, so "Greeter", "greeter",
        // "hello" become "greeter", "hello" with nothing said. The node keeps its capitals.
        QTest::newRow("every key")
            << object(
                   "{'servers': ['nats://a:1'], 'node': 'Node_1-a', 'subject-prefix': 'corp.zan', 'export': "
                   "['Greeter', 'greeter', 'hello'], 'import': ['stock'], 'broadcast': ['/reload'], "
                   "'timeout': 250, 'user': 'u', 'password': 'p', 'token': 't', 'credentials': 'c.creds', "
                   "'tls': {'ca': 'ca.pem', 'cert': 'cert.pem', 'key': 'key.pem'}}")
            << true << QStringList()
            << object("{'node': 'Node_1-a', 'prefix': 'corp.zan', 'exports': ['greeter', 'hello'], "
                      "'imports': ['stock'], 'broadcasts': ['/reload'], 'timeout': 250, 'user': 'u', "
                      "'password': 'p', 'token': 't', 'credentials': 'c.creds', 'tls': true, 'ca': 'ca.pem', "
                      "'cert': 'cert.pem', 'key': 'key.pem'}");
        // Problems come in the order the entries are read, exports before imports. Exports must be
        // known first, since an import is dropped when the same name is exported. "Stock" and
        // "stock" fold into one import without a problem.
        QTest::newRow("unusable names are left out")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'export': ['greeter', 'bad name', 3], "
                      "'import': ['greeter', 'node', 'Stock', 'stock']}")
            << true
            << QStringList{QStringLiteral("\"export\": \"bad name\" is not a usable name; left out"),
                           QStringLiteral("\"export\": an entry that is not a string is left out"),
                           QStringLiteral("\"greeter\" is exported, so it is not imported"),
                           QStringLiteral("\"node\" names the node-addressed requests; it is not imported")}
            << object("{'exports': ['greeter'], 'imports': ['stock']}");
        // A list of the wrong type costs only that list: the bridge stays usable, and the missing
        // "import" is not a problem.
        QTest::newRow("lists that are not arrays")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'export': 'greeter', 'broadcast': {}}")
            << true
            << QStringList{QStringLiteral("\"export\" must be an array of strings; ignored"),
                           QStringLiteral("\"broadcast\" must be an array of strings; ignored")}
            << object("{'exports': [], 'broadcasts': []}");
        // Broadcast paths keep their case; one without a leading '/' is left out after the
        // entries that are not strings.
        QTest::newRow("broadcast paths")
            << object(
                   "{'servers': ['nats://a:1'], 'node': 'n', 'broadcast': ['/Reload', 'tick', 5, '/Reload']}")
            << true
            << QStringList{QStringLiteral("\"broadcast\": an entry that is not a string is left out"),
                           QStringLiteral(
                               "\"broadcast\": \"tick\" is not a path starting with '/'; left out")}
            << object("{'broadcasts': ['/Reload']}");
        const QString timeout =
            QStringLiteral("\"timeout\" must be a whole number of milliseconds above 0; 5000 used");
        // The values are spliced in as raw JSON, so "250" in quotes is a string and is refused
        // although it looks like a number. An explicit null is reported too, whereas a missing key
        // takes the default silently.
        for (const char* value : {"0", "-5", "1.5", "\"250\"", "null"})
            QTest::addRow("timeout %s", value)
                << object(QByteArray("{'servers': ['nats://a:1'], 'node': 'n', 'timeout': ") + value + "}")
                << true << QStringList{timeout} << object("{'timeout': 5000}");
        // The smallest value accepted, next to the refused 0 above.
        QTest::newRow("timeout of 1 ms") << object("{'servers': ['nats://a:1'], 'node': 'n', 'timeout': 1}")
                                         << true << QStringList() << object("{'timeout': 1}");
        // 86400000 ms is one day (24 * 60 * 60 * 1000), kept as given.
        QTest::newRow("claim-age") << object(
                                          "{'servers': ['nats://a:1'], 'node': 'n', 'claim-age': 86400000}")
                                   << true << QStringList() << object("{'claim-age': 86400000}");
        // Follows the same rule as "timeout", with a default of 3600000 ms, one hour; the bridge
        // stays usable.
        QTest::newRow("claim-age of no use")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'claim-age': 0}") << true
            << QStringList{QStringLiteral(
                   "\"claim-age\" must be a whole number of milliseconds above 0; 3600000 used")}
            << object("{'claim-age': 3600000}");
        // A plain true does not switch TLS on: it is ignored with a problem, and "tls" stays
        // false.
        QTest::newRow("tls not an object")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'tls': true}") << true
            << QStringList{QStringLiteral("\"tls\" must be an object {\"ca\", \"cert\", \"key\"}; ignored")}
            << object("{'tls': false, 'ca': ''}");
        // The presence of the object is what turns TLS on, even with no files named in it.
        QTest::newRow("tls with no files") << object("{'servers': ['nats://a:1'], 'node': 'n', 'tls': {}}")
                                           << true << QStringList() << object("{'tls': true, 'ca': ''}");
    }

    void read()
    {
        QFETCH(QJsonObject, section);
        QFETCH(bool, usable);
        QFETCH(QStringList, problems);
        QFETCH(QJsonObject, expected);
        ZanNatsSettings settings;
        QStringList said;
        QCOMPARE(ZanNatsSettings::read(section, &settings, &said), usable);
        // The order of the problems counts as well as their text.
        QCOMPARE(said, problems);
        const QJsonObject read = asJson(settings);
        // Only the keys the row names are looked up. A failure prints the key and all the
        // settings, so the value found can be seen beside its neighbours.
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QVERIFY2(read.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("%1: %2").arg(
                         it.key(), QString::fromUtf8(QJsonDocument(read).toJson()))));
    }

    // A node that exports, imports or shares broadcasts without telling the server who it is
    // cannot be told apart from any other client: that gets one warning. The column gives what
    // the node takes part in, or nothing when no warning is due.
    void withoutCredentials_data()
    {
        QTest::addColumn<QJsonObject>("section");
        QTest::addColumn<QString>("part");
        // Left open on purpose, ending in a comma: row() appends one or more members and the
        // closing brace. It can therefore not be parsed by itself, and a row that adds nothing
        // needs a section of its own.
        const QByteArray exports = "{'servers': ['nats://a:1'], 'node': 'n', 'export': ['greeter'], ";
        const auto row = [&](const char* name, const QByteArray& more, const char* part) {
            QTest::newRow(name) << object(exports + more + "}") << QString::fromLatin1(part);
        };
        row("exports, an empty token", "'token': ''", "exports [greeter]");
        // Names within a part and the parts themselves are both joined by ", ", and a part with no
        // names, here the exports, is not mentioned.
        QTest::newRow("imports and shares broadcasts")
            << object("{'servers': ['nats://a:1'], 'node': 'n', 'import': ['greeter', 'stock'], 'broadcast': "
                      "['/tick']}")
            << "imports [greeter, stock], shares broadcasts [/tick]";
        // With nothing exported, imported or shared there is nothing to warn of, even without
        // credentials.
        QTest::newRow("takes no part") << object("{'servers': ['nats://a:1'], 'node': 'n'}") << QString();
        // A user name counts as credentials only together with a password, as the next row shows.
        row("a user without a password", "'user': 'u'", "exports [greeter]");
        row("a user and a password", "'user': 'u', 'password': 'p'", "");
        row("a token", "'token': 't'", "");
        row("a creds file", "'credentials': 'n.creds'", "");
        // A client certificate with its key identifies this node to the server. The CA in the next
        // row only lets the node check the server, so there the warning stays.
        row("a client certificate", "'tls': {'cert': 'c.pem', 'key': 'c.key'}", "");
        row("TLS that checks only the server", "'tls': {'ca': 'ca.pem'}", "exports [greeter]");
        // Both forms count: user and password before the '@', or a single token.
        QTest::newRow("a user part in every server URL")
            << object("{'servers': ['nats://u:p@a:1', 'tok@b:2'], 'node': 'n', 'export': ['greeter']}")
            << QString();
        // One URL without a user part is enough for the warning, since the connection may be made
        // to that server.
        QTest::newRow("a user part in one server URL of two")
            << object("{'servers': ['nats://u:p@a:1', 'nats://b:2'], 'node': 'n', 'export': ['greeter']}")
            << "exports [greeter]";
    }

    void withoutCredentials()
    {
        QFETCH(QJsonObject, section);
        QFETCH(QString, part);
        ZanNatsSettings settings;
        QStringList problems;
        QVERIFY(ZanNatsSettings::read(section, &settings, &problems));
        // A dropped name or ignored key would change which part is warned of, so these sections
        // must be read without any problem.
        QCOMPARE(problems, QStringList());
        const QString advice = QStringLiteral(
            " without credentials: any client of the server can take the requests meant for it, answer "
            "the ones it sends and call what it exports; give it a user of its own on the server, with only "
            "the permissions it needs (docs/cluster.md, \"Security\")");
        // The whole text is compared, and every row's section names its node "n". For the part
        // "exports [greeter]" it begins "node n exports [greeter] without credentials:"; an empty
        // part means an empty result.
        QCOMPARE(settings.withoutCredentials(),
                 part.isEmpty() ? QString() : QStringLiteral("node n ") + part + advice);
    }

    // The name a node has when none is configured is one the subjects can hold.
    void defaultNodeIsAToken()
    {
        // The name must end in '-' and digits, as in "my-host-42". A dot, a space or a wildcard
        // would fail the match; in a NATS subject a dot would split the name into two tokens.
        // Capitals fail here too, although a configured node may have them.
        QVERIFY(QRegularExpression(QStringLiteral("^[a-z0-9_-]+-[0-9]+$"))
                    .match(ZanNatsSettings::defaultNode())
                    .hasMatch());
    }
};

// Supplies a main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_ZanNatsSettings)
#include "tst_zannatssettings.moc"
