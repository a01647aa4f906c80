// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QCommandLineParser;

/*
 * What zanhost's command line needs beyond QCommandLineParser: its exit codes, a parse that
 * answers --help and --version and refuses a bad command line with an exit code of its own,
 * and the words for a --connect that has no host to reach. Stateless: any thread.
 */
namespace CommandLine {

/// The exit codes of zanhost.
enum ExitCode
{
    Success = 0,
    /// The request of --invoke or --connect was answered with false, or refused.
    Refused = 1,
    /// A configuration or log file that cannot be used, a control socket that cannot be
    /// listened on; for --connect, no host at the path.
    BadFile = 2,
    WiringFailed = 3,
    /// A request or a scheduled activity still ran after the stop's grace period.
    StopGaveUp = 4,
    /// A bad command line (as sysexits' EX_USAGE).
    Usage = 64,
};

/// Parses the application's arguments; false with `*exitCode` set when zanhost ends here:
/// after --help (the options and the table of exit codes) or --version, both 0, or with a
/// bad command line (Usage, with the reason on standard error). `invokes` names the
/// options that take the positional URL and JSON; without one, positional arguments are
/// refused.
bool parse(QCommandLineParser& parser, const QStringList& invokes, int* exitCode);

/// Why no host can answer at the control socket `path`, in words; empty when there is a
/// socket there to try.
QString connectProblem(const QString& path);

} // namespace CommandLine
