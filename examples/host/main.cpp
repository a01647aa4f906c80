// SPDX-License-Identifier: MIT
// zanhost: a ready host of the zanbase services.
//
//   zanhost --config FILE [--log FILE]                 serve until SIGINT or SIGTERM
//   zanhost --config FILE [--log FILE] --invoke URL [JSON]   one bus request, then exit
//   zanhost --config FILE [--log FILE] --control PATH  also serve requests on a local socket
//   zanhost --config FILE [--log FILE] --metrics ADDRESS:PORT   also serve the metrics over HTTP
//   zanhost --connect PATH URL [JSON]                  one request to the host at PATH
//   zanhost --check-config FILE | --config-keys        look at a configuration, start nothing
//   zanhost --version | --help
//
// Requests on standard input, one per line: URL [JSON]. Each gets one line of JSON on
// standard output: {"url": ..., "ok": true|false, "reply": {...}} (with "error" saying why
// when "ok" is false), or {"error": ...} for a line that is no request.
//
// Exit status: see CommandLine::ExitCode (and zanhost --help).
//
// The control socket (--control, or "control" in the "zanhost" section) speaks the same
// lines; a control socket path that is taken ends the host with 2 before it starts.
#include "CommandLine.h"
#include "ConfigCheck.h"
#include "ControlSocket.h"
#include "Host.h"
#include "HostSignals.h"
#include "Journal.h"
#include "Metrics.h"
#include "Reload.h"
#include "SystemdNotify.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QMutex logMutex;
FILE* logFile = nullptr;

// Every line goes to standard error, and to the log file when one is given.
void writeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    // Under systemd, standard error is the journal, which files each line by its priority.
    static const bool journal = Journal::isStandardError();
    const QByteArray toStandardError = journal ? Journal::withPriority(type, line) : line;
    QMutexLocker locker(&logMutex);
    std::fwrite(toStandardError.constData(), 1, size_t(toStandardError.size()), stderr);
    std::fflush(stderr);
    if (logFile) {
        std::fwrite(line.constData(), 1, size_t(line.size()), logFile);
        std::fflush(logFile);
    }
}

// The status line systemd shows: the plug-ins' current versions and the requests answered.
QString serviceStatus(Host& host)
{
    QJsonObject request;
    QJsonObject reply;
    ZanDbus::invoke(host.property("zanDbus").value<ZanDbus*>(), QUrl(QStringLiteral("//zanbase/plugins")),
                    &request, &reply);
    QStringList current;
    const QJsonArray plugins = reply.value(QStringLiteral("plugins")).toArray();
    for (const QJsonValue& plugin : plugins)
        current.append(plugin.toObject().value(QStringLiteral("current")).toString());
    return QStringLiteral("serving %1 plug-in(s)%2%3; %4 request(s) answered")
        .arg(current.size())
        .arg(current.isEmpty() ? QString() : QStringLiteral(": "), current.join(QStringLiteral(", ")))
        .arg(host.requestsServed());
}

struct Options
{
    const QCommandLineOption config{QStringLiteral("config"), QStringLiteral("The JSON configuration."),
                                    QStringLiteral("FILE")};
    const QCommandLineOption log{QStringLiteral("log"), QStringLiteral("Also write the log to FILE."),
                                 QStringLiteral("FILE")};
    const QCommandLineOption invoke{QStringLiteral("invoke"),
                                    QStringLiteral("Invoke URL (with the optional JSON request) and exit."),
                                    QStringLiteral("URL")};
    const QCommandLineOption control{QStringLiteral("control"),
                                     QStringLiteral("Also serve requests on a local socket at PATH."),
                                     QStringLiteral("PATH")};
    const QCommandLineOption metrics{
        QStringLiteral("metrics"),
        QStringLiteral("Also serve the metrics over HTTP at ADDRESS:PORT (a bare PORT: on 127.0.0.1)."),
        QStringLiteral("ADDRESS:PORT")};
    const QCommandLineOption connect{
        QStringLiteral("connect"),
        QStringLiteral(
            "Send URL [JSON] to the host whose control socket is at PATH, print the reply and exit."),
        QStringLiteral("PATH")};
    const QCommandLineOption checkConfig{
        QStringLiteral("check-config"),
        QStringLiteral("Print what is wrong in the configuration FILE, start nothing and exit: 0 when "
                       "nothing is, 1 when a key would be ignored, 2 when the host would not start."),
        QStringLiteral("FILE")};
    const QCommandLineOption configKeys{QStringLiteral("config-keys"),
                                        QStringLiteral("Print the table of configuration keys and exit.")};
};

// A request line is the URL and the JSON that follows it, as given on the command line.
QByteArray requestLine(const QString& url, const QStringList& json)
{
    return (url + QLatin1Char(' ') + json.join(QLatin1Char(' '))).toUtf8();
}

int connectAndAsk(const QCommandLineParser& parser, const Options& options)
{
    QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "zanhost: --connect PATH needs a URL (see zanhost --help)\n");
        return CommandLine::Usage;
    }
    const QString problem = CommandLine::connectProblem(parser.value(options.connect));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "zanhost: no host to ask: %s\n", qPrintable(problem));
        return CommandLine::BadFile;
    }
    const QString url = arguments.takeFirst();
    return ControlSocket::request(parser.value(options.connect), requestLine(url, arguments));
}

bool openLog(const QCommandLineParser& parser, const Options& options)
{
    if (!parser.isSet(options.log))
        return true;
    logFile = std::fopen(QFile::encodeName(parser.value(options.log)).constData(), "a");
    if (!logFile)
        std::fprintf(stderr, "zanhost: cannot open the log file %s\n", qPrintable(parser.value(options.log)));
    return logFile;
}

// Serves the schedule, standard input and the control socket until SIGINT or SIGTERM, and
// reloads the configuration on SIGHUP: the event loop's status, or 3 when the signals cannot
// be watched.
int serveUntilSignal(QCoreApplication& app, Host& host, ControlSocket& control, Metrics& metrics,
                     HostSignals& hostSignals, const QString& configFile)
{
    host.scheduleActivities();
    if (!hostSignals.watch()) {
        qCritical("zanhost: cannot watch for signals");
        return 3;
    }
    SystemdNotify notify([&host] { return serviceStatus(host); });
    QObject::connect(&hostSignals, &HostSignals::stopRequested, &notify, [&] {
        notify.stopping();
        qInfo("zanhost: stopping");
        control.stop(host.stopGrace());
        metrics.stop();
        host.shutdown();
        app.quit();
    });
    // The reload runs on the event loop, between requests' answers and hot deploys.
    QObject::connect(&hostSignals, &HostSignals::reloadRequested, &notify, [&] {
        notify.reloading();
        Reload::reload(host, configFile);
        notify.ready();
    });
    host.serveStandardInput();
    qInfo("zanhost: running");
    // Told once the event loop runs, when everything the host serves is in place (wire() has
    // waited for the loader's thread to load the load list).
    QTimer::singleShot(0, &notify, &SystemdNotify::ready);
    return app.exec();
}

// Wires the host and serves: --invoke's one request, or everything until a signal.
int runHost(QCoreApplication& app, const QCommandLineParser& parser, const Options& options,
            const QJsonObject& configuration)
{
    // From here on SIGUSR1 and SIGUSR2 do not end the host.
    HostSignals hostSignals;
    Host host(configuration);
    // The control socket answers with the host's own line handling on its workers; it stops
    // before the host's services go.
    ControlSocket control(
        [&host](const QByteArray& line, QByteArray* out) { return host.serveLine(line, out); });
    const QString controlPath = parser.isSet(options.control) ? parser.value(options.control)
                                                              : configuration.value(QStringLiteral("zanhost"))
                                                                    .toObject()
                                                                    .value(QStringLiteral("control"))
                                                                    .toString();
    Metrics metrics([&host](const QByteArray& line, QByteArray* out) { return host.serveLine(line, out); });
    const QString metricsAddress = Metrics::addressOf(parser.value(options.metrics), configuration);
    QString controlError;
    int status = 0;
    if (!host.wire()) {
        qCritical("zanhost: wiring the services failed");
        status = 3;
    } else if (parser.isSet(options.invoke)) {
        QByteArray out;
        status = host.serveLine(requestLine(parser.value(options.invoke), parser.positionalArguments()), &out)
                     ? 0
                     : 1;
        writeAll(STDOUT_FILENO, out + '\n');
    } else if (!controlPath.isEmpty() && !control.listen(controlPath, &controlError)) {
        qCritical("zanhost: control socket: %s", qPrintable(controlError));
        status = 2;
    } else if (!metricsAddress.isEmpty() && !metrics.listen(metricsAddress, &controlError)) {
        qCritical("zanhost: metrics: %s", qPrintable(controlError));
        status = 2;
    } else {
        status = serveUntilSignal(app, host, control, metrics, hostSignals, parser.value(options.config));
    }
    // An activity, a request or a load that would not stop is reported by the scheduler and by
    // the host.
    const bool controlStopped = control.stop(host.stopGrace());
    metrics.stop();
    if ((!host.shutdown() || !controlStopped) && status == 0)
        status = 4;
    // A plug-in's code still runs on the services the stop kept for it: nothing more of the
    // process is taken down under it. Every line written so far is out (unbuffered writes).
    if (host.loaderGivenUp())
        std::_Exit(status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zanhost"));
    QCoreApplication::setApplicationVersion(
        QStringLiteral(ZANHOST_VERSION " (zanbase on Qt %1)").arg(QLatin1String(qVersion())));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A host of the zanbase services."));
    const Options options;
    parser.addOptions({options.config, options.log, options.invoke, options.control, options.metrics,
                       options.connect, options.checkConfig, options.configKeys});
    parser.addPositionalArgument(
        QStringLiteral("URL"),
        QStringLiteral("With --connect: the bus URL to request, such as //zanbase/health."),
        QStringLiteral("[URL]"));
    parser.addPositionalArgument(QStringLiteral("JSON"),
                                 QStringLiteral("The request of --invoke or --connect, a JSON object."),
                                 QStringLiteral("[JSON]"));
    int exitCode = 0;
    if (!CommandLine::parse(parser, {options.invoke.names().first(), options.connect.names().first()},
                            &exitCode))
        return exitCode;
    if (parser.isSet(options.connect))
        return connectAndAsk(parser, options);
    if (parser.isSet(options.checkConfig))
        return ConfigCheck::run(parser.value(options.checkConfig));
    if (parser.isSet(options.configKeys))
        return ConfigCheck::printTable();
    if (!parser.isSet(options.config)) {
        std::fprintf(stderr, "zanhost: --config FILE is required (see zanhost --help)\n");
        return CommandLine::Usage;
    }
    QJsonObject configuration;
    if (!readConfiguration(parser.value(options.config), &configuration) || !openLog(parser, options))
        return 2;
    qInstallMessageHandler(writeMessage);
    ConfigCheck::warn(configuration);
    // A reader that goes away (a control client mid-reply, a closed standard output) makes
    // the write fail instead of ending the host.
    std::signal(SIGPIPE, SIG_IGN);

    const int status = runHost(app, parser, options, configuration);
    // Threads and unloaded objects are deleted later by the event loop: let it finish them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    qInstallMessageHandler(nullptr);
    if (logFile)
        std::fclose(logFile);
    return status;
}
