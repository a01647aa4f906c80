// SPDX-License-Identifier: MIT
#include <zanbase/ZanConfigCheck.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

namespace {

using Key = ZanConfigCheck::Key;
using Finding = ZanConfigCheck::Finding;
using K = ZanConfigCheck::Kind;

// Each section first, then its keys; what each reader does with a bad value is what it did
// before there was a check, so the words here follow the readers, not the other way round.
const Key libraryKeys[] = {
    {"logger", "", K::Object, "an object", nullptr,
     "the logger keeps the platform's switches and an empty level table", true, false,
     "the level switches and the level table of the named loggers"},
    {"logger", "debug", K::Number, "a number: 0 off, any other on", "the platform's switch",
     "ignored: the switch stays as it is", true, false, "debug messages, and with them every named line"},
    {"logger", "info", K::Number, "a number: 0 off, any other on", "the platform's switch",
     "ignored: the switch stays as it is", true, false, "info messages"},
    {"logger", "warning", K::Number, "a number: 0 off, any other on", "the platform's switch",
     "ignored: the switch stays as it is", true, false, "warnings"},
    {"logger", "critical", K::Number, "a number: 0 off, any other on", "the platform's switch",
     "ignored: the switch stays as it is", true, false, "critical messages"},
    {"logger", "fatal", K::Number, "a number: 0 off, any other on", "the platform's switch",
     "ignored: the switch stays as it is", false, false, "fatal messages"},
    {"logger", "log", K::Object, "an object of logger names and level masks", "an empty level table",
     "ignored: the level table stays empty", true, false, "the level mask of each logger name"},
    {"logger", "log.*", K::Number, "a number, the level mask", "not in the table: nothing written",
     "ignored: the name is not in the level table", true, false,
     "the level bits written for one logger name; a name new to a running host needs a restart"},

    {"loader", "", K::Object, "an object", nullptr,
     "the loader runs without deployed folder, load list or hot deploy", false, false,
     "where plug-ins come from and which are loaded at start"},
    {"loader", "deployed", K::Folder, "a folder that exists", "\"deployed\"",
     "nothing is loaded: the load list and hot deploy are skipped", false, false,
     "the folder plug-ins are loaded from; a relative name is taken from the host's folder"},
    {"loader", "hot-deploy", K::Folder, "a folder that exists", "\"hot-deploy\"", "nothing is hot-deployed",
     false, false, "the folder watched for new plug-in files while the host runs"},
    {"loader", "load-list", K::Array, "an array of library names", "[]",
     "ignored: nothing is loaded at start", false, false, "the libraries loaded at start"},
    {"loader", "load-list[]", K::Text, "a library name", nullptr, "left out", false, false, "one library"},
    {"loader", "add-library-path", K::Array, "an array of folder names", "[]", "ignored", false, false,
     "folders added to the library paths"},
    {"loader", "add-library-path[]", K::Folder, "a folder that exists", nullptr, "left out", false, false,
     "one folder"},
    {"loader", "add-path", K::Array, "an array of folder names", "[]", "ignored", false, false,
     "folders put in front of PATH"},
    {"loader", "add-path[]", K::Folder, "a folder that exists", nullptr, "left out", false, false,
     "one folder"},
    {"loader", "keep-versions", K::Whole, "a whole number, 0 or more", "every version is kept",
     "every version is kept", true, false, "how many retired versions of a plug-in stay loaded"},
    {"loader", "strict-modes", K::Flag, "true or false", "true", "the checks stay on", false, false,
     "whether plug-in files and their folders are checked for owner and mode before they load"},

    {"trust", "", K::Object, "an object", nullptr, "signatures are required", false, false,
     "which signed plug-ins may load"},
    {"trust", "keys", K::Array, "an array of public keys", "[]", "no key", false, false,
     "the public keys, each the base64 line of a signing tool's public key file"},
    {"trust", "keys[]", K::Text, "a public key line", nullptr, "left out", false, false, "one public key"},
    {"trust", "require-signature", K::Flag, "true or false", "false", "signatures are required", false, false,
     "whether a plug-in file loads only with a valid signature beside it"},

    {"filesystem", "", K::Object, "an object", nullptr,
     "temporary files go to the system's temporary folder under the application's name", false, false,
     "where temporary files go"},
    {"filesystem", "temporary-folder", K::Text, "a folder name", "the system's temporary folder",
     "the system's temporary folder is used", false, false, "the folder of temporary files, made if missing"},
    {"filesystem", "temporary-fn-template", K::Text, "a plain file name", "the application's name",
     "the application's name is used", false, false,
     "the name temporary files begin with; leftovers of that name are removed at start"},

    {"scheduler", "", K::Object, "an object", nullptr, "the stop grace stays 5000 ms", false, false,
     "the scheduler's stop"},
    {"scheduler", "stop-grace", K::Whole, "a whole number of milliseconds, 0 or more", "5000", nullptr, false,
     false, "how long the stop waits for a running activity"},
    {"scheduler", "workers", K::Positive, "a whole number of threads from 1 to 1024", "none",
     "each activity gets a thread of its own", false, false,
     "shared timers: activities on the library's own schedules run on this many threads"},

    {"nats", "", K::Object, "an object", nullptr, "the bridge stays off", false, false,
     "the cluster bridge plug-in zannats"},
    {"nats", "servers", K::Array, "an array of server URLs", nullptr, "the bridge stays off", false, true,
     "the cluster's servers, such as [\"nats://127.0.0.1:4222\"]"},
    {"nats", "servers[]", K::Text, "a server URL", nullptr, "the bridge stays off", false, false,
     "one server"},
    {"nats", "node", K::Name, "a name of letters, digits, '-' and '_'",
     "the machine's host name and the process id", "the bridge stays off", false, false,
     "this host's name in the cluster"},
    {"nats", "subject-prefix", K::Text, "dot-separated names without wildcards", "\"zan\"",
     "the bridge stays off", false, false, "the first part of every subject"},
    {"nats", "export", K::Array, "an array of bus host names", "[]", "ignored", false, false,
     "bus host names the cluster may call on this host"},
    {"nats", "export[]", K::Text, "a bus host name", nullptr, "left out", false, false, "one name"},
    {"nats", "import", K::Array, "an array of bus host names", "[]", "ignored", false, false,
     "bus host names served elsewhere, each forwarded from //NAME"},
    {"nats", "import[]", K::Text, "a bus host name", nullptr, "left out", false, false, "one name"},
    {"nats", "broadcast", K::Array, "an array of paths starting with '/'", "[]", "ignored", false, false,
     "paths whose local broadcasts the other nodes get too"},
    {"nats", "broadcast[]", K::Text, "a path starting with '/'", nullptr, "left out", false, false,
     "one path"},
    {"nats", "timeout", K::Positive, "a whole number of milliseconds above 0", "5000", nullptr, false, false,
     "how long a forwarded request waits for its reply"},
    {"nats", "claim-age", K::Positive, "a whole number of milliseconds above 0", "3600000", nullptr, false,
     false, "how long the bucket of once-per-cluster due times keeps each (when this node makes it)"},
    {"nats", "user", K::Text, "a user name (with \"password\")", nullptr, "ignored", false, false,
     "authentication"},
    {"nats", "password", K::Text, "a password", nullptr, "ignored", false, false, "authentication"},
    {"nats", "token", K::Text, "a token", nullptr, "ignored", false, false, "authentication"},
    {"nats", "credentials", K::Text, "a credentials file name", nullptr, "ignored", false, false,
     "authentication"},
    {"nats", "tls", K::Object, "an object {\"ca\", \"cert\", \"key\"}", nullptr, "ignored: no TLS", false,
     false, "files for a TLS connection"},
    {"nats", "tls.ca", K::Text, "a file name", nullptr, "ignored", false, false,
     "the authority's certificate"},
    {"nats", "tls.cert", K::Text, "a file name", nullptr, "ignored", false, false, "this host's certificate"},
    {"nats", "tls.key", K::Text, "a file name", nullptr, "ignored", false, false, "this host's key"},
};

// The texts of the key table are plain char pointers, and this copies one into a QString that no
// longer depends on the table. Latin-1 takes one byte for one character, so text outside ASCII
// written as UTF-8 would come out garbled.
QString latin1(const char* text)
{
    // A null pointer gives a null QString, which prints as nothing.
    return QString::fromLatin1(text);
}

// A value as the operator wrote it, cut short: a finding is one line.
QString shown(const QJsonValue& value)
{
    // A JSON document holds an array or an object at its top, not a lone value, so the value is
    // wrapped in an array and the two brackets are cut off again: 5000 becomes [5000], six bytes,
    // of which the middle four are kept. Strings keep their quotes, so "5" and 5 look different in
    // a finding.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    const QString text = QString::fromUtf8(json.mid(1, json.size() - 2));
    // 60 characters pass whole; from 61 on, 57 are kept and three dots bring the result back to
    // 60.
    return text.size() > 60 ? text.left(57) + QLatin1String("...") : text;
}

// Optimal string alignment distance: a swap of two neighbours counts as one edit, being the
// commonest slip of a typing hand ("debgu").
int distance(const QString& a, const QString& b)
{
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // extra row and column stand for the empty beginnings.
    QVector<QVector<int>> d(a.size() + 1, QVector<int>(b.size() + 1));
    // Turning i characters into none takes i deletions, and the row below likewise takes j
    // insertions; the other cells build on these edges.
    for (int i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (int j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        for (int j = 1; j <= b.size(); ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            // The cheapest of dropping a character of a, inserting one of b, or going on from both
            // shorter beginnings, where an equal pair costs nothing and a replacement costs one.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two crossed neighbours cost one edit on top of the beginnings before both. For
            // "debgu" against "debug" the last cell takes d[3][3] + 1 = 1; without this step the
            // swap would count as two replacements. The bounds on i and j keep the index two back
            // inside the strings.
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known name `name` is likely a slip for: at most two edits, and fewer than half of it,
// so a short name of its own is not taken for a known one. Empty when none is that near.
QString nearest(const QString& name, const QStringList& known)
{
    QString best;
    // One more than the largest distance accepted. Since a candidate must be strictly nearer than
    // the best so far, the first of several equally near names in `known` wins.
    int bestDistance = 3;
    for (const QString& candidate : known) {
        const int d = distance(name, candidate);
        // One edit needs a name of at least three characters and two edits at least five.
        // "load-lst" is one edit from "load-list", and 2 < 8, so that is suggested; a two-letter
        // name one edit away from a known one is not.
        if (d < bestDistance && 2 * d < int(name.size())) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// As the loader takes a folder name: a relative one from the application's folder. Empty when
// the folder is there, else the path that is not.
QString missingFolder(const QString& name)
{
    // The base is the application's folder, not the working directory, so the answer does not
    // depend on where the host was started from.
    const QString path =
        QDir::isRelativePath(name) ? QDir(QCoreApplication::applicationDirPath()).filePath(name) : name;
    // A plain file of that name counts as missing too. The path returned is cleaned of "." and
    // ".." parts because it goes into the finding.
    return QFileInfo(path).isDir() ? QString() : QDir::cleanPath(path);
}

// JSON has a single number type, so wholeness is tested on the double: 5000 and 5000.0 pass,
// 5000.5 does not. The upper limit is INT_MAX, so a value that passes fits an int.
bool wholeNumber(const QJsonValue& value, double least)
{
    const double number = value.toDouble();
    return value.isDouble() && number >= least && number <= INT_MAX && number == std::floor(number);
}

// Tests the type and range of one value alone. What lies inside an object or array, and whether a
// folder exists, is left to Checker::value(), which asks here first.
bool fits(K kind, const QJsonValue& value)
{
    // Built at the first call and shared by later ones. The "+" makes an empty name fail.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]+$"));
    switch (kind) {
    case K::Object:
        return value.isObject();
    case K::Array:
        return value.isArray();
    case K::Number:
        return value.isDouble();
    case K::Name:
        return value.isString() && name.match(value.toString()).hasMatch();
    case K::Whole:
        return wholeNumber(value, 0);
    case K::Positive:
        return wholeNumber(value, 1);
    case K::Flag:
        return value.isBool();
    case K::Time:
        // A time out of range, such as "25:00:00", parses to an invalid QTime and so fails.
        return value.isString() && QTime::fromString(value.toString(), QStringLiteral("hh:mm:ss")).isValid();
    case K::BusUrl: {
        // For a value that is no string, toString() is empty, and isString() below turns it down.
        // "//greeter/tick" passes with the host "greeter"; "/tick" is a proper URL but has no
        // host, so it fails.
        const QUrl url(value.toString(), QUrl::StrictMode);
        return value.isString() && url.isValid() && !url.host().isEmpty();
    }
    // Both leave the switch for the string test at the end.
    case K::Text:
    case K::Folder:
        break;
    }
    return value.isString();
}

// What a value that does not fit gives. A folder name that is no string falls back to the
// default folder, if there is one: its `instead` is for a folder that is not there.
QString insteadOf(const Key& key)
{
    // Three outcomes: "scheduler.stop-grace" has a default and no `instead`, giving "5000 is
    // used"; "logger.debug" has both and is no folder, so its `instead` wins; a key with neither
    // gives "ignored".
    if (key.fallback && (key.kind == K::Folder || !key.instead))
        return QStringLiteral("%1 is used").arg(latin1(key.fallback));
    return latin1(key.instead ? key.instead : "ignored");
}

// Walks a configuration beside the description, adding one finding per thing wrong.
class Checker
{
public:
    explicit Checker(QVector<Key> keys)
        : keys(std::move(keys))
    {}

    // Good for one call per Checker: findings are gathered in a member that is not emptied, so a
    // second run would return the first one's findings again.
    QVector<Finding> run(const QJsonObject& configuration);

private:
    // The description with exactly this section and name, or null. The pointer leads into `keys`
    // and must not outlive the Checker.
    const Key* find(const QString& section, const QString& name) const;
    QStringList children(const QString& section, const QString& prefix) const;
    void members(const QString& section, const QString& prefix, const QJsonObject& object,
                 const QString& path);
    void absent(const QString& section, const QString& prefix, const QJsonObject& object,
                const QString& path);
    // The centre of the walk: it tests a value, then goes down through members() for an object or
    // through itself for the entries of an array, and both come back here.
    void value(const Key& key, const QJsonValue& value, const QString& path);
    void wrong(const Key& key, const QJsonValue& value, const QString& path);
    void folder(const Key& key, const QJsonValue& value, const QString& path);
    void unknown(const QString& path, const QString& name, const QStringList& known, const char* what);
    void add(const QString& path, const QString& message) { findings.append(Finding{path, message}); }

    // Const, so the vector is not reallocated during a walk and the pointers from find() hold. The
    // texts themselves are not copied: those of a host's keys must live until the check is done.
    const QVector<Key> keys;
    QVector<Finding> findings;
};

QVector<Finding> Checker::run(const QJsonObject& configuration)
{
    // Each section once, in the order of the table, as candidates for a misspelt section name.
    QStringList sections;
    for (const Key& key : keys) {
        if (!sections.contains(latin1(key.section)))
            sections.append(latin1(key.section));
    }
    // Goes by the sections the document has, so a section left out altogether gives no finding,
    // even if it has required keys: without "nats", nobody is told that "nats.servers" is missing.
    for (auto it = configuration.begin(); it != configuration.end(); ++it) {
        if (it.key().startsWith(QLatin1Char('#')))
            continue;
        // The empty name asks for the entry of the section itself. A host describing a section of
        // its own must include such an entry, or the section is reported as unknown. The contents
        // of an unknown section are not looked into.
        if (const Key* section = find(it.key(), QString()))
            value(*section, it.value(), it.key());
        else
            unknown(it.key(), it.key(), sections, "section");
    }
    return findings;
}

const Key* Checker::find(const QString& section, const QString& name) const
{
    // The first match wins when a key is described twice.
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const Key& key) {
        return section == QLatin1String(key.section) && name == QLatin1String(key.name);
    });
    return found == keys.end() ? nullptr : &*found;
}

// The names described right under `prefix` ("" for the section's own keys, "tls." for those of
// its "tls" object), without the entries of arrays and the "*" of free names.
QStringList Checker::children(const QString& section, const QString& prefix) const
{
    QStringList names;
    for (const Key& key : keys) {
        const QString name = latin1(key.name);
        if (section != QLatin1String(key.section) || !name.startsWith(prefix))
            continue;
        // With the prefix "tls.", "tls.ca" leaves "ca", which is kept. With an empty prefix,
        // "tls.ca" is dropped for its dot, "load-list[]" for its bracket, and the section's own
        // entry because nothing is left.
        const QString rest = name.mid(prefix.size());
        if (!rest.isEmpty() && !rest.contains(QLatin1Char('.')) && !rest.contains(QLatin1Char('[')) &&
            rest != QLatin1String("*"))
            names.append(rest);
    }
    return names;
}

// Checks one object's members, for a section as well as for an object nested in it. `prefix` leads
// to the descriptions and `path` to the place in the document; they differ inside arrays, where
// the description says "[]" and the path has the index.
void Checker::members(const QString& section, const QString& prefix, const QJsonObject& object,
                      const QString& path)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key().startsWith(QLatin1Char('#')))
            continue;
        // The exact name goes first, so a key described by itself is not taken for a free one. For
        // "net" in the logger's "log" object, "log.net" is not described and "log.*" is used.
        const Key* key = find(section, prefix + it.key());
        if (!key)
            key = find(section, prefix + QLatin1Char('*'));
        const QString at = path + QLatin1Char('.') + it.key();
        if (key)
            value(*key, it.value(), at);
        else
            unknown(at, it.key(), children(section, prefix), "key");
    }
    // Members that are present have been dealt with above; this adds what can only be seen from
    // their absence.
    absent(section, prefix, object, path);
}

// What the keys `object` leaves out come to: a required one missing, or a default folder that
// is not there.
void Checker::absent(const QString& section, const QString& prefix, const QJsonObject& object,
                     const QString& path)
{
    const QStringList names = children(section, prefix);
    for (const QString& name : names) {
        if (object.contains(name))
            continue;
        // Safe to dereference: children() took the name from a description of this very section
        // and prefix, so find() meets at least that one.
        const Key& key = *find(section, prefix + name);
        const QString at = path + QLatin1Char('.') + name;
        // Only the object's direct keys are looked at. A nested object that is absent is not
        // entered, so required keys inside it are not reported.
        if (key.required)
            add(at,
                QStringLiteral("%1: missing; expected %2; %3").arg(at, latin1(key.expected), insteadOf(key)));
        else if (key.kind == K::Folder)
            folder(key, QJsonValue(QJsonValue::Undefined), at);
    }
}

void Checker::value(const Key& key, const QJsonValue& value, const QString& path)
{
    const QString section = latin1(key.section);
    const QString name = latin1(key.name);
    // For a required key an empty array is as bad as none: "servers": [] is reported as found [],
    // with "the bridge stays off", although its type is right.
    const bool emptyButRequired = key.required && value.isArray() && value.toArray().isEmpty();
    if (!fits(key.kind, value) || emptyButRequired) {
        wrong(key, value, path);
        // A value of the wrong kind gives this one finding and is not looked into further.
        return;
    }
    if (key.kind == K::Object) {
        // A section's own keys have no prefix; adding the dot there too would look for ".debug"
        // instead of "debug". For an array entry named "schedule[]" the prefix becomes
        // "schedule[].", which leads to names such as "schedule[].url".
        members(section, name.isEmpty() ? QString() : name + QLatin1Char('.'), value.toObject(), path);
    } else if (key.kind == K::Array) {
        // One description serves all entries. Where there is none, the entries go unchecked.
        const Key* entry = find(section, name + QLatin1String("[]"));
        const QJsonArray entries = value.toArray();
        // Indexes count from 0, so the third library is "loader.load-list[2]". The explicit `this`
        // is needed because the parameter `value` hides the method.
        for (int i = 0; entry && i < entries.size(); ++i)
            this->value(*entry, entries.at(i), QStringLiteral("%1[%2]").arg(path).arg(i));
    } else if (key.kind == K::Folder) {
        folder(key, value, path);
    }
}

void Checker::wrong(const Key& key, const QJsonValue& value, const QString& path)
{
    // The texts are filled in by one arg() call, which does not search inserted text again, so a
    // "%1" in the operator's value stays as written. A stop-grace of -1 ends in "found -1; 5000 is
    // used".
    add(path, QStringLiteral("%1: expected %2, found %3; %4")
                  .arg(path, latin1(key.expected), shown(value), insteadOf(key)));
}

// A folder name that is empty, or absent, gives the default folder, as the loader takes it.
void Checker::folder(const Key& key, const QJsonValue& value, const QString& path)
{
    // An absent key arrives as an undefined value, whose toString() is empty, so it takes the same
    // way as "".
    QString name = value.toString();
    QString found = shown(value);
    if (name.isEmpty()) {
        // An empty name without a default, such as an entry of "add-path", gives no finding.
        if (!key.fallback)
            return;
        // The fallback of a folder is JSON text with its own quotes, so it is parsed inside an
        // array to get the bare name: ["deployed"] yields deployed. A Folder key must therefore
        // have a JSON string as its fallback, not words.
        const QByteArray fallback = QByteArray("[") + key.fallback + ']';
        name = QJsonDocument::fromJson(fallback).array().at(0).toString();
        // Tells the operator where a name they never wrote comes from: none, so the default
        // "deployed".
        found = QStringLiteral("%1, so the default %2")
                    .arg(value.isUndefined() ? QStringLiteral("none") : found, latin1(key.fallback));
    }
    const QString missing = missingFolder(name);
    // `instead` is used directly here, since insteadOf() would answer with the default folder,
    // while this is about a folder that is not there. A Folder key without an `instead` would end
    // its message after the semicolon.
    if (!missing.isEmpty())
        add(path, QStringLiteral("%1: expected %2, found %3 (no folder at %4); %5")
                      .arg(path, latin1(key.expected), found, missing, latin1(key.instead)));
}

// `known` holds bare names from the same level only, so a key is not matched with one of another
// section: "logger.debgu: unknown key; did you mean debug?".
void Checker::unknown(const QString& path, const QString& name, const QStringList& known, const char* what)
{
    const QString near = nearest(name, known);
    if (near.isEmpty())
        add(path, QStringLiteral("%1: unknown %2").arg(path, latin1(what)));
    else
        add(path, QStringLiteral("%1: unknown %2; did you mean %3?").arg(path, latin1(what), near));
}

// A bare "|" would end the table cell early and shift the columns after it. A null text gives an
// empty cell.
QString cell(const char* text)
{
    return text ? latin1(text).replace(QLatin1Char('|'), QLatin1String("\\|")) : QString();
}

// A section's own entry has an empty name and is shown without a dot. The name is dereferenced, so
// it may be empty but not null.
QString keyPath(const Key& key)
{
    return *key.name ? QStringLiteral("%1.%2").arg(latin1(key.section), latin1(key.name))
                     : latin1(key.section);
}

} // namespace

// Gives a new vector on each call, which the caller may extend or change without touching the
// table; the texts its entries point to are shared with the table.
QVector<ZanConfigCheck::Key> ZanConfigCheck::keys()
{
    return QVector<Key>(std::begin(libraryKeys), std::end(libraryKeys));
}

// Each call has a Checker of its own, so calls share no findings. The library's keys come first,
// and find() takes the first match: a host can add keys to a library section but cannot replace
// the description of one that is there.
QVector<ZanConfigCheck::Finding> ZanConfigCheck::check(const QJsonObject& configuration,
                                                       const QVector<Key>& hostKeys)
{
    return Checker(keys() + hostKeys).run(configuration);
}

// `error` is written on every way out, so it must not be null.
QJsonObject ZanConfigCheck::parse(const QByteArray& text, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The offset counts bytes and lies just past the character that did not fit (or at the
        // end of the text); a column counts characters, as an editor shows them.
        const QByteArray before = text.left(qMax(0, parseError.offset - 1));
        const int lineStart = before.lastIndexOf('\n') + 1;
        *error = QStringLiteral("line %1, column %2: %3")
                     .arg(before.count('\n') + 1)
                     .arg(QString::fromUtf8(before.mid(lineStart)).size() + 1)
                     .arg(parseError.errorString());
        return QJsonObject();
    }
    // Text can be valid JSON and still be no configuration, such as an array, which has no keys to
    // name sections.
    if (!document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return QJsonObject();
    }
    // "{}" also yields an empty object, so only the cleared error tells success from failure.
    error->clear();
    return document.object();
}

QString ZanConfigCheck::markdownTable(const QVector<Key>& keys)
{
    // Six columns, in the order of the six arguments below; heading, separator and row format have
    // to change together.
    QString table = QStringLiteral("| Key | Value | Default | A bad value | On reload | Sets |\n"
                                   "|---|---|---|---|---|---|\n");
    for (const Key& key : keys) {
        // All six texts go in with one arg() call, so a percent sign in a description is not taken
        // for a placeholder. A null `instead` is written as "the default", while a null fallback
        // leaves its cell empty.
        table += QStringLiteral("| `%1` | %2 | %3 | %4 | %5 | %6 |\n")
                     .arg(keyPath(key),
                          cell(key.expected) + (key.required ? QStringLiteral(", required") : QString()),
                          cell(key.fallback), cell(key.instead ? key.instead : "the default"),
                          key.live ? QStringLiteral("taken") : QStringLiteral("restart"), cell(key.meaning));
    }
    return table;
}

QString ZanConfigCheck::summary(const QVector<Key>& keys)
{
    QString text;
    for (const Key& key : keys) {
        // Entries for sections themselves have an empty name and are left out. The width of -32
        // pads the path on the right: "nats.subject-prefix" has 19 characters and gets 13 spaces.
        // A longer path is not cut, it only pushes its text to the right.
        if (*key.name)
            text += QStringLiteral("  %1 %2\n").arg(keyPath(key), -32).arg(latin1(key.expected));
    }
    return text;
}
