// SPDX-License-Identifier: MIT
#include "Metrics.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <httplib.h>

#include <chrono>

namespace {

// A scrape asks the bus once; two workers let one slow scrape not hold up the next.
const int workerCount = 2;

// The text of //zanbase/metrics in the answer line of the host's request handling; false when
// the bus did not answer with the text.
bool metricsText(const Metrics::Handler& handler, std::string* text)
{
    // The expected line has the form {"reply":{"text":"..."}}. Malformed JSON or a missing level
    // turns into an empty object, so each such case ends at the isString() check.
    QByteArray out;
    if (!handler(QByteArrayLiteral("//zanbase/metrics"), &out))
        return false;
    const QJsonObject reply = QJsonDocument::fromJson(out).object().value(QStringLiteral("reply")).toObject();
    const QJsonValue value = reply.value(QStringLiteral("text"));
    if (!value.isString())
        return false;
    *text = value.toString().toStdString();
    return true;
}

} // namespace

Metrics::Metrics(Handler handler)
    : handler(std::move(handler))
{}

Metrics::~Metrics()
{
    // Destroying a std::thread that is still joinable would terminate the process, so the acceptor
    // is joined here even if the owner never called stop().
    stop();
}

QString Metrics::addressOf(const QString& option, const QJsonObject& configuration)
{
    // A non-empty option wins over the configuration. With neither, or with an entry that is not a
    // string, the result is empty.
    if (!option.isEmpty())
        return option;
    return configuration.value(QStringLiteral("zanhost"))
        .toObject()
        .value(QStringLiteral("metrics"))
        .toString();
}

bool Metrics::parse(const QString& address, QString* host, int* port, QString* error)
{
    // The host part is optional, and an IPv6 address needs brackets: "[::1]:9100" gives "[::1]"
    // and 9100, "9100" gives the port alone, and a bare "::1" does not match.
    static const QRegularExpression form(
        QStringLiteral("^(?:(\\[[0-9A-Fa-f:.]+\\]|[^:\\[\\]]+):)?(\\d{1,5})$"));
    const QRegularExpressionMatch match = form.match(address.trimmed());
    // Five digits fit an int but can exceed a port: 99999 matches the pattern and fails the range
    // check. Text that does not match becomes -1 and takes the same error path.
    const int number = match.hasMatch() ? match.captured(2).toInt() : -1;
    if (number < 0 || number > 65535) {
        *error = QStringLiteral("\"%1\" is not ADDRESS:PORT or PORT (0 to 65535)").arg(address);
        return false;
    }
    QString named = match.captured(1);
    if (named.startsWith(QLatin1Char('[')))
        named = named.mid(1, named.size() - 2);
    *host = named.isEmpty() ? QStringLiteral("127.0.0.1") : named;
    *port = number;
    return true;
}

bool Metrics::listen(const QString& address, QString* error)
{
    QString host;
    int port = 0;
    if (!parse(address, &host, &port, error))
        return false;
    server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(workerCount); };
    // The route captures its own copy of the handler, which the server's worker threads call, so
    // it must bear calls from several threads at once.
    const Handler ask = handler;
    server->Get("/metrics", [ask](const httplib::Request&, httplib::Response& response) {
        std::string text;
        if (!metricsText(ask, &text)) {
            response.status = 503;
            response.set_content("the metrics are not available\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    const std::string name = host.toStdString();
    // Port 0 lets the system choose a free port, which bind_to_any_port() returns. Both branches
    // yield -1 on failure.
    boundPort = port == 0 ? server->bind_to_any_port(name) : (server->bind_to_port(name, port) ? port : -1);
    if (boundPort < 0) {
        *error = QStringLiteral("cannot listen at %1:%2").arg(host).arg(port);
        // Without a server, a later stop() returns at once; no thread has been started yet.
        server.reset();
        return false;
    }
    // Binding was done on the calling thread so that its failure could be returned; only the
    // blocking accept loop moves to the new thread.
    acceptor = std::thread([this] { server->listen_after_bind(); });
    // A stop before the server runs would not reach it: the thread is let start first.
    for (int i = 0; i < 2000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qInfo("zanhost: metrics at http://%s:%d/metrics",
          qPrintable(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host),
          boundPort);
    return true;
}

void Metrics::stop()
{
    if (!server)
        return;
    // The order matters: stop() makes the accept loop return, join() waits for that, and only then
    // is the server, which the thread uses through this object, destroyed.
    server->stop();
    if (acceptor.joinable())
        acceptor.join();
    server.reset();
}
