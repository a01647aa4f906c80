// SPDX-License-Identifier: MIT
// The example host's --config file: read the way the host reads it, then, when it holds a
// JSON object, wired into a host (its folders confined to a scratch folder, the greeter
// plug-in at hand) whose "zanhost" schedule is started, asked one request and shut down.
#include "fuzzsupport.h"

#include "Host.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    const zanfuzz::ProcessState keep;
    const zanfuzz::Scratch scratch({{QStringLiteral(GREETER_V1), QStringLiteral("greeter")}});
    const QString fileName = scratch.path() + QStringLiteral("/host.json");
    {
        QFile file(fileName);
        zanfuzz::require(file.open(QIODevice::WriteOnly) &&
                             file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size),
                         "cannot write the configuration file");
    }

    QJsonObject configuration;
    // The reader explains a bad file on standard error: silenced, as it is for every input.
    const int savedError = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    const bool read = readConfiguration(fileName, &configuration);
    ::dup2(savedError, STDERR_FILENO);
    ::close(null);
    ::close(savedError);
    if (!read)
        return 0;

    {
        Host host(zanfuzz::confineConfiguration(configuration, scratch.path()));
        if (host.wire()) {
            host.scheduleActivities();
            QByteArray out;
            host.serveLine("//greeter/hello {\"name\":\"fuzz\"}", &out);
        }
        host.shutdown();
    }
    zanfuzz::settle();
    return 0;
}
