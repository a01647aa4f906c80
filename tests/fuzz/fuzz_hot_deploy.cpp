// SPDX-License-Identifier: MIT
// Files dropped into the hot-deploy folder of a wired loader: garbage, truncated files and
// real plug-ins (the fixtures of the test build) cut short. An input is either the file's
// contents as they stand, or a line
//
//     cut NAME OFFSET [STEP]
//
// followed by bytes: the plug-in NAME (versioned_v1, versioned_v2, plainroot, greeter_v1) cut
// at OFFSET (taken modulo its size plus one), with the bytes after the line appended. With a
// STEP, the same is done for every cut OFFSET, OFFSET + STEP, ... up to the end of the file,
// one drop after another, so one small input stands for a plug-in cut at every page.
//
// Each drop is handed to the loader as its folder watcher would hand it. A file the loader
// takes at once (its plug-in metadata is readable) is moved and loaded there and then; one
// that waits to settle is moved into the deployed folder and loaded by name here, which is
// what the loader does with it once it has settled. Checked: the hot-deploy folder is empty
// after every drop.
#include "fuzzsupport.h"
#include "support/wiring.h"

#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanLoader.h>

#include <QDir>
#include <QFile>
#include <QHash>

namespace {

const QHash<QByteArray, QString>& fixtures()
{
    static const QHash<QByteArray, QString> paths{{"versioned_v1", QStringLiteral(VERSIONED_V1)},
                                                  {"versioned_v2", QStringLiteral(VERSIONED_V2)},
                                                  {"plainroot", QStringLiteral(PLAIN_ROOT)},
                                                  {"greeter_v1", QStringLiteral(GREETER_V1)}};
    return paths;
}

QByteArray contents(const QByteArray& name)
{
    static QHash<QByteArray, QByteArray> read;
    if (!read.contains(name)) {
        QFile file(fixtures().value(name));
        zanfuzz::require(file.open(QIODevice::ReadOnly), "a fixture plug-in cannot be read");
        read.insert(name, file.readAll());
    }
    return read.value(name);
}

// The family a fixture's file name puts it in: greeter_v1 is built as greeter.dll.
QString fileName(const QByteArray& fixture)
{
    if (fixture.isEmpty())
        return QStringLiteral("dropped.dll");
    const int cut = fixture.indexOf("_v");
    return QString::fromLatin1(cut < 0 ? fixture : fixture.left(cut)) + QStringLiteral(".dll");
}

void drop(QObject* loader, const QString& scratch, const QString& name, const QByteArray& bytes)
{
    const QDir hotDeploy(scratch + QStringLiteral("/hot-deploy"));
    {
        QFile file(hotDeploy.filePath(name));
        zanfuzz::require(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
                         "cannot drop a file");
    }
    zanfuzz::require(QMetaObject::invokeMethod(loader, "directoryChangedSlot", Qt::DirectConnection,
                                               Q_ARG(QString, hotDeploy.path())),
                     "the loader's folder slot cannot be called");
    if (hotDeploy.exists(name)) {
        // Waiting to settle: what the loader does once it has.
        static int drops = 0;
        const QString moved =
            QStringLiteral("%1.%2.dll").arg(QFileInfo(name).completeBaseName()).arg(++drops);
        zanfuzz::require(
            QDir().rename(hotDeploy.filePath(name), scratch + QStringLiteral("/deployed/") + moved),
            "cannot move a waiting file");
        ZanLoader::load(qobject_cast<ZanLoader*>(loader), QFileInfo(moved).completeBaseName());
        // The loader forgets a waiting file once it has gone from the folder.
        QMetaObject::invokeMethod(loader, "directoryChangedSlot", Qt::DirectConnection,
                                  Q_ARG(QString, hotDeploy.path()));
    }
    zanfuzz::require(hotDeploy.entryList(QDir::Files).isEmpty(),
                     "a dropped file stayed in the hot-deploy folder");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    const zanfuzz::ProcessState keep;
    const zanfuzz::Scratch scratch;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));

    QByteArray fixture;
    qint64 offset = 0;
    qint64 step = 0;
    QByteArray tail = input;
    if (input.startsWith("cut ")) {
        const int end = input.indexOf('\n');
        const QList<QByteArray> words = input.left(end < 0 ? input.size() : end).split(' ');
        if (words.size() >= 3 && fixtures().contains(words.at(1))) {
            fixture = words.at(1);
            offset = words.at(2).toLongLong();
            step = words.size() >= 4 ? words.at(3).toLongLong() : 0;
            tail = end < 0 ? QByteArray() : input.mid(end + 1);
        }
    }

    const QJsonObject configuration = zanfuzz::confineConfiguration(
        QJsonObject{{QStringLiteral("loader"),
                     QJsonObject{{QStringLiteral("deployed"), QStringLiteral("deployed")},
                                 {QStringLiteral("hot-deploy"), QStringLiteral("hot-deploy")}}}},
        scratch.path());
    {
        Wiring wiring(configuration, {ZanDefaultLogger::TypeName});
        QObject* loader = wiring.make(ZanDefaultLoader::TypeName);
        zanfuzz::require(wiring.complete() && loader, "the loader could not be wired");
        if (fixture.isEmpty()) {
            drop(loader, scratch.path(), fileName(fixture), tail);
        } else {
            const QByteArray whole = contents(fixture);
            const qint64 end = whole.size() + 1;
            const qint64 first = (offset % end + end) % end;
            // At most a few hundred drops for one input, however small the step.
            const qint64 stride = step <= 0 ? end : qBound<qint64>(end / 256 + 1, step, end);
            for (qint64 at = first; at <= whole.size(); at += stride)
                drop(loader, scratch.path(), fileName(fixture), whole.left(int(at)) + tail);
        }
        wiring.shutdown();
    }
    zanfuzz::settle();
    return 0;
}
