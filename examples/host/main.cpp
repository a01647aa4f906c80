// SPDX-License-Identifier: MIT
// zanhost: a ready host of the zanbase services.
//
//   zanhost --config FILE [--log FILE]                 serve until SIGINT or SIGTERM
//   zanhost --config FILE [--log FILE] --invoke URL [JSON]   one bus request, then exit
//   zanhost --config FILE [--log FILE] --control PATH  also serve requests on a local socket
//   zanhost --connect PATH URL [JSON]                  one request to the host at PATH
//
// Requests on standard input, one per line: URL [JSON]. Each gets one line of JSON on
// standard output: {"url": ..., "ok": true|false, "reply": {...}}, or {"error": ...}.
//
// Exit status: 0; 1 when the --invoke request was not answered with true; 2 for a bad
// configuration or log file; 3 when wiring failed; 4 when a scheduled activity, a request or
// a plug-in load was still running after the stop's grace period (the log says which).
//
// The control socket (--control, or "control" in the "zanhost" section) speaks the same
// lines; a control socket path that is taken ends the host with 2 before it starts.
#include "ControlSocket.h"
#include "Host.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QMutex logMutex;
FILE* logFile = nullptr;

// Every line goes to standard error, and to the log file when one is given.
void writeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    QMutexLocker locker(&logMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (logFile) {
        std::fwrite(line.constData(), 1, size_t(line.size()), logFile);
        std::fflush(logFile);
    }
}

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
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
    const QCommandLineOption connect{
        QStringLiteral("connect"),
        QStringLiteral("Send URL [JSON] to the host at PATH, print the reply and exit."),
        QStringLiteral("PATH")};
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
        std::fprintf(stderr, "zanhost: --connect PATH needs a URL\n");
        return 2;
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

// Serves the schedule, standard input and the control socket until SIGINT or SIGTERM: the
// event loop's status, or 3 when the signals cannot be watched.
int serveUntilSignal(QCoreApplication& app, Host& host, ControlSocket& control)
{
    host.scheduleActivities();
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        qCritical("zanhost: cannot watch for signals");
        return 3;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        qInfo("zanhost: stopping");
        control.stop(host.stopGrace());
        host.shutdown();
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    host.serveStandardInput();
    qInfo("zanhost: running");
    return app.exec();
}

// Wires the host and serves: --invoke's one request, or everything until a signal.
int runHost(QCoreApplication& app, const QCommandLineParser& parser, const Options& options,
            const QJsonObject& configuration)
{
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
    } else {
        status = serveUntilSignal(app, host, control);
    }
    // An activity, a request or a load that would not stop is reported by the scheduler and by
    // the host.
    const bool controlStopped = control.stop(host.stopGrace());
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A host of the zanbase services."));
    parser.addHelpOption();
    const Options options;
    parser.addOptions({options.config, options.log, options.invoke, options.control, options.connect});
    parser.addPositionalArgument(QStringLiteral("JSON"), QStringLiteral("The request of --invoke."),
                                 QStringLiteral("[JSON]"));
    parser.process(app);
    if (parser.isSet(options.connect))
        return connectAndAsk(parser, options);
    if (!parser.isSet(options.config)) {
        std::fprintf(stderr, "zanhost: --config FILE is required\n");
        return 2;
    }
    QJsonObject configuration;
    if (!readConfiguration(parser.value(options.config), &configuration) || !openLog(parser, options))
        return 2;
    qInstallMessageHandler(writeMessage);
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
