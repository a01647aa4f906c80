// SPDX-License-Identifier: MIT
// The example host's control socket: the input is what one client sends on a connection.
// A host wired like the one of fuzz_host_lines listens on a socket in the scratch folder; a
// client in the same process connects, sends the input and reads until every request line
// has its answer (or a deadline passes, which is a finding: a request went unanswered).
//
// Checked on every input: each line that is not blank and ends with a newline gets exactly
// one line out, and every line out is a JSON object.
#include "hostfixture.h"

#include "ControlSocket.h"
#include "Host.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    const zanfuzz::ProcessState keep;
    const zanfuzz::Scratch scratch({{QStringLiteral(GREETER_V1), QStringLiteral("greeter")}});
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const int expected = zanfuzz::requestLines(input, true);

    QByteArray written;
    {
        Host host(zanfuzz::greeterHostConfiguration(scratch.path()));
        zanfuzz::require(host.wire(), "the host could not be wired");
        {
            ControlSocket control(
                [&host](const QByteArray& line, QByteArray* out) { return host.serveLine(line, out); });
            QString error;
            const QString path = scratch.path() + QStringLiteral("/control");
            zanfuzz::require(control.listen(path, &error), "the control socket does not listen");

            QLocalSocket client;
            client.connectToServer(path);
            zanfuzz::require(client.waitForConnected(5000), "no connection to the control socket");
            client.write(input);
            // Bounded: far more than a few hundred small requests take even under sanitizers.
            const QDeadlineTimer deadline(30000);
            while (written.count('\n') < expected && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                written += client.readAll();
            }
            client.abort();
            QCoreApplication::processEvents();
        }
        host.shutdown();
    }
    zanfuzz::settle();

    zanfuzz::requireAnswers(written, expected);
    return 0;
}
