// SPDX-License-Identifier: MIT
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

// Qt 5.15's JSON parser leaks the earlier value of a key given twice in one object when that
// value is an array or object ({"a": {}, "a": 1}), whether or not the document parses; the
// host reads its configuration and requests with that parser. Those allocations are made
// inside QJsonDocument::fromJson, so they are suppressed there; a leak of what the parser
// returns is still reported, at the frame of ours that holds it. The suppression can only
// match with full stacks, as Qt is built without frame pointers. Only sanitizer builds read
// these hooks (g++'s shared sanitizer runtime only when they are exported); the environment's
// ASAN_OPTIONS and LSAN_OPTIONS still apply on top.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

namespace zanfuzz {

namespace {

void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The services report bad input through Qt's logging; thousands of lines a second would
    // only slow the run. Formatting still happens in the caller, so that code is exercised.
    static const bool verbose = qEnvironmentVariableIsSet("ZANFUZZ_VERBOSE");
    if (verbose)
        std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(message));
        std::abort();
    }
}

QTemporaryDir* root = nullptr;

} // namespace

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "zanfuzz";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    new QCoreApplication(argc, argv); // lives as long as the process
    QCoreApplication::setApplicationName(QStringLiteral("zanfuzz"));
    qInstallMessageHandler(quietHandler);
    root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zanfuzz-XXXXXX"));
    require(root->isValid(), "the scratch root could not be made");
    qputenv("TMPDIR", QFile::encodeName(root->path()));
    std::atexit([] {
        delete root;
        root = nullptr;
    });
}

QString scratchRoot()
{
    return root ? root->path() : QString();
}

QJsonValue confine(const QJsonValue& value, const QString& base)
{
    if (value.isString()) {
        QStringList kept;
        const QStringList parts = value.toString().split(QRegularExpression(QStringLiteral("[/\\\\]")));
        for (const QString& part : parts) {
            if (!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."))
                kept.append(part);
        }
        return kept.isEmpty() ? base : base + QLatin1Char('/') + kept.join(QLatin1Char('/'));
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = confine(*it, base);
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = confine(it.value(), base);
        return object;
    }
    return value;
}

namespace {

// A name that stays a name: no separators, and not "." or "..".
QString plainName(const QString& name)
{
    QString plain = name;
    plain.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return plain == QLatin1String(".") || plain == QLatin1String("..") ? QStringLiteral("_") : plain;
}

} // namespace

QJsonObject confineConfiguration(const QJsonObject& configuration, const QString& base)
{
    QJsonObject confined = configuration;
    for (const char* key : {"loader", "filesystem"}) {
        const QString name = QLatin1String(key);
        if (confined.contains(name))
            confined.insert(name, confine(confined.value(name), base));
    }
    // Names are not folders: plug-in names are kept as names (a separator in one would reach
    // outside the deployed folder), and the temporary files' name template as given, since
    // the service itself refuses one with a separator and that refusal is fuzzed too.
    const QJsonValue loader = configuration.value(QLatin1String("loader"));
    const QJsonValue loadList = loader.toObject().value(QLatin1String("load-list"));
    if (loader.isObject() && loadList.isArray()) {
        QJsonArray names = loadList.toArray();
        for (auto it = names.begin(); it != names.end(); ++it) {
            if ((*it).isString())
                *it = plainName((*it).toString());
        }
        QJsonObject section = confined.value(QLatin1String("loader")).toObject();
        section.insert(QLatin1String("load-list"), names);
        confined.insert(QLatin1String("loader"), section);
    }
    const QJsonValue filesystem = configuration.value(QLatin1String("filesystem"));
    const QJsonValue name = filesystem.toObject().value(QLatin1String("temporary-fn-template"));
    if (filesystem.isObject() && !name.isUndefined()) {
        QJsonObject section = confined.value(QLatin1String("filesystem")).toObject();
        section.insert(QLatin1String("temporary-fn-template"), name);
        confined.insert(QLatin1String("filesystem"), section);
    }
    return confined;
}

Scratch::Scratch(const QList<QPair<QString, QString>>& plugins)
    : dir(new QTemporaryDir(scratchRoot() + QStringLiteral("/input-XXXXXX")))
{
    require(dir->isValid(), "a scratch folder could not be made");
    QDir base(dir->path());
    for (const char* name : {"deployed", "hot-deploy", "tmp", "lib"})
        require(base.mkdir(QLatin1String(name)), "a scratch folder could not be made");
    for (const auto& plugin : plugins) {
        require(
            QFile::link(plugin.first, base.filePath(QStringLiteral("deployed/%1.dll").arg(plugin.second))),
            "a plug-in could not be linked");
    }
}

Scratch::~Scratch()
{
    delete dir;
}

QString Scratch::path() const
{
    return dir->path();
}

void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

QList<QByteArray> lines(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)).split('\n');
}

void requireAnswers(const QByteArray& written, int expected)
{
    QList<QByteArray> answers = written.split('\n');
    require(answers.takeLast().isEmpty(), "an answer without its newline");
    require(answers.size() == expected, "not one answer per request line");
    for (const QByteArray& answer : qAsConst(answers))
        require(QJsonDocument::fromJson(answer).isObject(), "an answer that is not a JSON object");
}

void require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "zanfuzz: broken invariant: %s\n", what);
    std::abort();
}

} // namespace zanfuzz
