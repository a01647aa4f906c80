// SPDX-License-Identifier: MIT
#include "ConfigCheck.h"

#include "CommandLine.h"

#include <zanbase/ZanLoader.h>

#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ConfigCheck {

namespace {

using K = ZanConfigCheck::Kind;

// What the host does with each value, read where Host and main read them.
const ZanConfigCheck::Key zanhostKeys[] = {
    {"zanhost", "", K::Object, "an object", nullptr, "the host runs without schedule, with its defaults",
     true, false, "the example host's own settings"},
    {"zanhost", "node", K::Text, "a name", "the machine's host name", nullptr, false, false,
     "the node //zanbase/health names"},
    {"zanhost", "schedule", K::Array, "an array of bus activities", "[]", "nothing is scheduled", true, false,
     "bus requests the scheduler makes"},
    {"zanhost", "schedule[]", K::Object,
     "an object {\"url\", \"period\", \"repeat\", \"from\", \"to\", \"cluster\", \"when-alone\"}", nullptr,
     "the entry is skipped", true, false, "one bus activity"},
    {"zanhost", "schedule[].url", K::BusUrl, "a bus URL with a host, such as //greeter/tick", nullptr,
     "the entry is skipped", true, true, "the URL invoked"},
    {"zanhost", "schedule[].period", K::Positive, "a whole number of milliseconds above 0", nullptr,
     "the entry is skipped", true, true, "the time between two requests"},
    {"zanhost", "schedule[].repeat", K::Flag, "true or false", "false", "the entry is skipped", true, false,
     "whether it runs again after its first request"},
    {"zanhost", "schedule[].from", K::Time, "a time hh:mm:ss, with \"to\"", "all day", "the entry is skipped",
     true, false, "the daily start of its runs"},
    {"zanhost", "schedule[].to", K::Time, "a time hh:mm:ss, with \"from\"", "all day", "the entry is skipped",
     true, false, "the daily end of its runs"},
    {"zanhost", "schedule[].cluster", K::Text, "\"once\"", "every host runs it", "the entry is skipped", true,
     false, "\"once\": each due time runs on one of the hosts that schedule the entry (docs/host.md)"},
    {"zanhost", "schedule[].when-alone", K::Text, "\"run\" or \"skip\"", "\"run\"", "the entry is skipped",
     true, false, "what a \"once\" entry does while no cluster answers"},
    {"zanhost", "stop-grace", K::Whole, "a whole number of milliseconds, 0 or more", "5000", nullptr, true,
     false, "how long the stop waits for the requests under way"},
    {"zanhost", "control", K::Text, "a socket path", "no control socket", "no control socket", false, false,
     "a local socket that serves request lines (--control overrides it)"},
    {"zanhost", "metrics", K::Text, "ADDRESS:PORT or PORT (a bare port is on 127.0.0.1)", "no metrics server",
     "the host does not start", false, false,
     "where the metrics are served over HTTP (--metrics overrides it)"},
};

// The library's keys followed by the host's own. The printed table, the help summary and live()
// work from this full list, while warn() and run() hand only hostKeys() to the check.
QVector<ZanConfigCheck::Key> allKeys()
{
    return ZanConfigCheck::keys() + hostKeys();
}

} // namespace

// Copies the static table into a new vector, so a caller may change or append to its result
// without touching the table.
QVector<ZanConfigCheck::Key> hostKeys()
{
    return QVector<ZanConfigCheck::Key>(std::begin(zanhostKeys), std::end(zanhostKeys));
}

// Reports through the log and returns nothing: a finding here does not stop the caller, whereas
// run() turns the same findings into an exit code.
void warn(const QJsonObject& configuration)
{
    const QVector<ZanConfigCheck::Finding> findings = ZanConfigCheck::check(configuration, hostKeys());
    for (const ZanConfigCheck::Finding& finding : findings)
        qWarning("zanhost: %s", qPrintable(finding.message));
}

// Call this once the loader has worked through its list; before that, names still to be loaded
// would be reported as well.
void warnNotLoaded(const QJsonObject& configuration, ZanLoader* loader)
{
    // A missing member or one of the wrong type becomes an empty object or array at each step, so
    // a configuration without a load-list gives no warnings.
    const QJsonArray names =
        configuration.value(QStringLiteral("loader")).toObject().value(QStringLiteral("load-list")).toArray();
    for (int i = 0; i < names.size(); ++i) {
        // An entry that is not a string reads as empty and is passed over without a warning here.
        // The index still counts it: in ["a", 5, "b"], a "b" that loaded nothing is reported as
        // load-list[2].
        const QString name = names.at(i).toString();
        if (!name.isEmpty() && !ZanLoader::loaded(loader, name))
            qWarning("zanhost: loader.load-list[%d]: \"%s\" loaded nothing", i, qPrintable(name));
    }
}

// Checks a file without starting anything. Problems go to standard output, since they are the
// result asked for, and the return value is an exit code: BadFile when the file cannot be read or
// parsed, Refused when there are findings, Success otherwise.
int run(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("%s: cannot read it: %s\n", qPrintable(fileName), qPrintable(file.errorString()));
        return CommandLine::BadFile;
    }
    QString error;
    const QJsonObject configuration = ZanConfigCheck::parse(file.readAll(), &error);
    // The error text is what marks a failure. The returned object cannot, because an empty one is
    // also what a valid `{}` gives.
    if (!error.isEmpty()) {
        std::printf("%s: %s\n", qPrintable(fileName), qPrintable(error));
        return CommandLine::BadFile;
    }
    const QVector<ZanConfigCheck::Finding> findings = ZanConfigCheck::check(configuration, hostKeys());
    for (const ZanConfigCheck::Finding& finding : findings)
        std::printf("%s\n", qPrintable(finding.message));
    // One finding is enough for Refused (1), whatever its kind, so a script can test a
    // configuration by the exit code alone.
    return findings.isEmpty() ? CommandLine::Success : CommandLine::Refused;
}

// Prints a fixed introduction and then the generated table. A change to either, including an edit
// to a row of zanhostKeys, changes the output, so the page has to be written again with it.
int printTable()
{
    // The page docs/configuration-keys.md is this output, and a test holds the two together.
    std::fputs("# Configuration keys\n\n"
               "Every key zanhost and the library's services read, as `zanhost --config-keys` prints it\n"
               "(`zanhost --config-keys > docs/configuration-keys.md` writes this page). A key `a.b` is\n"
               "the member `b` of the object under `a`; `a[]` is each entry of the array `a`; `log.*` is\n"
               "any member of `log`. Members whose keys begin with `#` are comments anywhere. \"On\n"
               "reload\": whether a running host takes a change (SIGHUP), or needs a restart.\n"
               "`zanhost --check-config FILE` checks a file against this table.\n\n",
               stdout);
    std::fputs(qPrintable(ZanConfigCheck::markdownTable(allKeys())), stdout);
    return CommandLine::Success;
}

// Tells whether a running host takes a change to this key. Names must match the table's spelling
// exactly, so an entry's member is asked for as "schedule[].url", not with an index. For section
// "zanhost", "stop-grace" gives true and "control" false; a key the table does not have gives
// false.
bool live(const QString& section, const QString& key)
{
    // Kept in a variable so that begin() and end() belong to the same vector; two calls of
    // allKeys() would give iterators into different ones.
    const QVector<ZanConfigCheck::Key> keys = allKeys();
    return std::any_of(keys.begin(), keys.end(), [&](const ZanConfigCheck::Key& described) {
        return described.live && section == QLatin1String(described.section) &&
               key == QLatin1String(described.name);
    });
}

// CommandLine::parse() prints this last, after the options and the exit codes; the leading newline
// sets it apart from them.
QString helpText()
{
    return QStringLiteral("\nConfiguration keys (zanhost --config-keys gives the whole table):\n") +
           ZanConfigCheck::summary(allKeys());
}

} // namespace ConfigCheck
