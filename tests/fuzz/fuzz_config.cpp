// SPDX-License-Identifier: MIT
// The configuration document as given to the configuration service and read by every service
// that reads a section: the logger ("logger"), the loader ("loader", its folders confined to
// a scratch folder, with a real plug-in in its deployed folder) and the temporary files
// ("filesystem"), all wired through one emitter the way a host wires them. The services are
// then used a little: every log level, a named logger, a temporary file, a load.
//
// Input that is not a JSON object is still given to the services, as an empty configuration
// (what the configuration service hands out for a document it could not use). The check of a
// configuration reads the same text first: whatever it holds, it gives findings, never a fault.
#include "fuzzsupport.h"
#include "support/wiring.h"

#include <zanbase/ZanConfigCheck.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultContext.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultJobPoolSet.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDefaultScheduler.h>
#include <zanbase/ZanDefaultTempFile.h>
#include <zanbase/ZanDefaultThreadPoolSet.h>
#include <zanbase/ZanLoader.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanTempFile.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    const zanfuzz::ProcessState keep;
    const zanfuzz::Scratch scratch({{QStringLiteral(VERSIONED_V1), QStringLiteral("versioned")}});

    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    QString syntax;
    const QJsonObject parsed =
        ZanConfigCheck::parse(QByteArray(reinterpret_cast<const char*>(data), int(size)), &syntax);
    zanfuzz::require(syntax.isEmpty() == document.isObject(), "the check's parse and Qt's disagree");
    const QVector<ZanConfigCheck::Finding> findings = ZanConfigCheck::check(parsed);
    for (const ZanConfigCheck::Finding& finding : findings)
        zanfuzz::require(finding.message.startsWith(finding.path),
                         "a finding that does not begin with its path");
    const QJsonObject configuration = zanfuzz::confineConfiguration(document.object(), scratch.path());
    {
        Wiring wiring(configuration, {ZanDefaultLogger::TypeName, ZanDefaultThreadPoolSet::TypeName,
                                      ZanDefaultJobPoolSet::TypeName, ZanDefaultDbus::TypeName,
                                      ZanDefaultTempFile::TypeName, ZanDefaultContext::TypeName,
                                      ZanDefaultLoader::TypeName, ZanDefaultScheduler::TypeName});
        zanfuzz::require(wiring.complete(), "a service could not be made");
        const ServiceClient& holder = wiring.client;
        zanfuzz::require(holder.logger && holder.loader && holder.tempFile, "a service was not injected");

        ZanLogger::debug(holder.logger, QStringLiteral("debug"));
        ZanLogger::info(holder.logger, QStringLiteral("info"));
        ZanLogger::warning(holder.logger, QStringLiteral("warning"));
        ZanLogger::critical(holder.logger, QStringLiteral("critical"));
        const ZanNamedLogger named(holder.logger, QStringLiteral("zanbase"));
        for (int level = 1; level <= 8; level <<= 1)
            named.log(level, QStringLiteral("level %1").arg(level));

        // A temporary file is made where the configuration says, which is always inside the
        // scratch folder (or the scratch root, the default temporary folder here).
        const QSharedPointer<QTemporaryFile> file = ZanTempFile::newFile(holder.tempFile);
        zanfuzz::require(file != nullptr, "no temporary file object");
        if (file->open()) {
            const QString made = QFileInfo(file->fileName()).absoluteFilePath();
            if (qEnvironmentVariableIsSet("ZANFUZZ_VERBOSE"))
                qWarning("temporary file %s (scratch root %s)", qPrintable(made),
                         qPrintable(zanfuzz::scratchRoot()));
            zanfuzz::require(made.startsWith(zanfuzz::scratchRoot() + QLatin1Char('/')),
                             "a temporary file was made outside the scratch folder");
        }
        ZanLoader::load(holder.loader, QStringLiteral("versioned"));
        wiring.shutdown();
    }
    zanfuzz::settle();
    return 0;
}
