// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include "ConfigCheck.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace CommandLine {

namespace {

// Printed by parse() straight after the parser's own help. The numbers are plain text, not built
// from ExitCode, so a change to the enum needs the same change here.
const char exitCodes[] =
    "\nExit codes:\n"
    "  0   stopped cleanly; or the request of --invoke or --connect was answered with true\n"
    "  1   the request of --invoke or --connect was answered with false, or refused;\n"
    "      for --check-config: a key would be ignored or a value replaced\n"
    "  2   a configuration or log file that cannot be used, or a control socket that\n"
    "      cannot be listened on; for --connect: no host answers at PATH\n"
    "  3   wiring the services failed\n"
    "  4   a request or a scheduled activity still ran after the stop's grace period\n"
    "  64  a bad command line\n";

// Returns the exit code as well as printing, so parse() can report a bad command line and set its
// result in one assignment.
int usage(const QString& reason)
{
    std::fprintf(stderr, "zanhost: %s (see zanhost --help)\n", qPrintable(reason));
    return Usage;
}

} // namespace

// The order of the checks decides the outcome: parse errors first, then help, version and stray
// arguments. `--help` with an extra argument therefore still prints the help and ends with 0. On
// true, `*exitCode` is left untouched.
bool parse(QCommandLineParser& parser, const QStringList& invokes, int* exitCode)
{
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // parse() only records an error, where process() would print it and exit the program itself
    // with its own code.
    if (!parser.parse(QCoreApplication::arguments())) {
        *exitCode = usage(parser.errorText());
        return false;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs(exitCodes, stdout);
        std::fputs(qPrintable(ConfigCheck::helpText()), stdout);
        *exitCode = Success;
        return false;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        *exitCode = Success;
        return false;
    }
    // With one of these options set, the positional arguments pass through here unchecked, however
    // many there are. An empty `invokes` makes this false, so any positional argument is refused.
    const bool invoking = std::any_of(invokes.cbegin(), invokes.cend(),
                                      [&parser](const QString& option) { return parser.isSet(option); });
    if (!invoking && !parser.positionalArguments().isEmpty()) {
        *exitCode =
            usage(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
        return false;
    }
    return true;
}

// An empty answer means only that a socket file exists. One left behind by a host that has ended
// passes too, so connecting can still fail.
QString connectProblem(const QString& path)
{
    // The messages name the full path, which shows where a relative one was looked for.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct stat status;
    // stat() follows symbolic links, so a link to a socket is accepted and a dangling link counts
    // as ENOENT.
    if (::stat(QFile::encodeName(absolute).constData(), &status) != 0) {
        if (errno == ENOENT)
            return QStringLiteral("there is no control socket at %1 (is the host running, with this socket?)")
                .arg(absolute);
        // Both values go into one arg() call, so a "%2" within the path is not taken for a place
        // marker.
        return QStringLiteral("cannot reach %1: %2")
            .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!S_ISSOCK(status.st_mode))
        return QStringLiteral("%1 is not a socket").arg(absolute);
    return QString();
}

} // namespace CommandLine
