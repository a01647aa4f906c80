// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

/*
 * The host's metrics over HTTP: GET /metrics answers the text of //zanbase/metrics (the
 * exposition format monitoring systems scrape), asked through the host's own request
 * handling; any other path is 404, and a request the bus did not answer is 503. The address
 * is "ADDRESS:PORT", "[IPV6]:PORT" or a bare "PORT", which binds the loopback address
 * 127.0.0.1: the metrics name the host's addresses and plug-ins, so they are not offered to
 * the network unless asked. Port 0 takes a free port, named in the log line.
 *
 * Ownership: owns its HTTP server and the thread that accepts on it. The request handler
 * must outlive stop(). Thread-safety: listen() and stop() on one thread (the main one); the
 * handler runs on the server's two workers, one scrape each at a time.
 */
class Metrics
{
public:
    /// Answers one request line with one line of JSON, as Host::serveLine does.
    using Handler = std::function<bool(const QByteArray& line, QByteArray* out)>;

    explicit Metrics(Handler handler);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// The address to serve at: --metrics when given, else the "zanhost" section's
    /// "metrics"; empty for none.
    static QString addressOf(const QString& option, const QJsonObject& configuration);
    /// Splits "ADDRESS:PORT" or "PORT" (loopback); false with the reason when it is neither.
    static bool parse(const QString& address, QString* host, int* port, QString* error);
    /// Binds and serves on a thread of its own; false with the reason when it cannot bind.
    bool listen(const QString& address, QString* error);
    /// The port bound, or -1 before listen().
    int port() const { return boundPort; }
    /// Stops serving and waits for the scrapes under way. Safe to call twice.
    void stop();

private:
    const Handler handler;
    std::unique_ptr<httplib::Server> server;
    std::thread acceptor;
    int boundPort = -1;
};
