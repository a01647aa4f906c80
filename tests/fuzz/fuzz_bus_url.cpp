// SPDX-License-Identifier: MIT
// Bus URLs as callers give them to bind, find, findAll and invoke on a wired bus (emitter,
// configuration, logger tracing subscriptions and requests, default bus). Each input line is
// one operation: its first byte picks the operation and how the rest is parsed into a URL.
//
// Checked on every input: a bind that succeeds makes the URL findable and invocable, a
// directed request reaches its subscriber with the URL the caller gave, and once the
// iteration's subscribers are gone the bus lists exactly the fixed ones again.
#include "fuzzsupport.h"
#include "support/wiring.h"

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanDefaultConfig.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultEmitter.h>
#include <zanbase/ZanDefaultLogger.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QUrl>
#include <QVector>

namespace {

class Recorder : public ZanDbusSubscriber
{
public:
    bool invoked(const QUrl& url, QJsonObject*, QJsonObject* reply) override
    {
        last = url;
        ++calls;
        if (reply)
            reply->insert(QStringLiteral("seen"), url.toString());
        return true;
    }
    QUrl last;
    int calls = 0;
};

struct Bus
{
    Bus()
    {
        zanfuzz::require(wiring.complete(), "the bus could not be wired");
        zanfuzz::require(wiring.client.dbus != nullptr, "no bus injected");
    }
    Wiring wiring{QJsonObject{{QStringLiteral("logger"), debugLogger(12)}},
                  {ZanDefaultLogger::TypeName, ZanDefaultDbus::TypeName}};
    // Bound at the start of every input, so an input that rebinds their addresses does not
    // change what the next one meets.
    QSharedPointer<ZanDbusSubscriber> fixed[2] = {QSharedPointer<Recorder>::create(),
                                                  QSharedPointer<Recorder>::create()};
};

QUrl parse(const QByteArray& text, uchar how)
{
    switch (how % 3) {
    case 0:
        return QUrl(QString::fromUtf8(text));
    case 1:
        return QUrl(QString::fromUtf8(text), QUrl::StrictMode);
    default:
        return QUrl::fromEncoded(text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    static Bus* bus = new Bus; // wired once; lives as long as the process
    ZanDbus* dbus = bus->wiring.client.dbus;
    const QUrl fixedUrls[2] = {QUrl(QStringLiteral("//fixed")), QUrl(QStringLiteral("//fixed/path"))};
    for (int i = 0; i < 2; ++i)
        ZanDbus::bind(dbus, fixedUrls[i], bus->fixed[i].toWeakRef());

    QVector<QSharedPointer<Recorder>> mine;
    for (const QByteArray& line : zanfuzz::lines(data, size)) {
        if (line.isEmpty())
            continue;
        const uchar op = uchar(line.at(0));
        const QUrl url = parse(line.mid(1), uchar(op >> 2));
        QJsonObject request{{QStringLiteral("n"), 1}};
        QJsonObject reply;
        switch (op & 3) {
        case 0: {
            const auto subscriber = QSharedPointer<Recorder>::create();
            if (!ZanDbus::bind(dbus, url, subscriber.toWeakRef()))
                break;
            mine.append(subscriber);
            zanfuzz::require(ZanDbus::find(dbus, url), "a bound URL is not found");
            const int before = subscriber->calls;
            zanfuzz::require(ZanDbus::invoke(dbus, url, &request, &reply), "a bound URL is not answered");
            zanfuzz::require(subscriber->calls == before + 1, "a directed request missed its subscriber");
            zanfuzz::require(subscriber->last == url, "the subscriber got another URL than the caller's");
            break;
        }
        case 1:
            ZanDbus::find(dbus, url);
            break;
        case 2:
            ZanDbus::invoke(dbus, url, (op & 0x40) ? nullptr : &request, (op & 0x80) ? nullptr : &reply);
            break;
        default:
            // The URL's text, taken literally, as a pattern over bus addresses.
            ZanDbus::findAll(dbus, QRegularExpression(QRegularExpression::escape(url.toString())));
            break;
        }
        // Every fourth operation drops the oldest subscriber of this input mid-way.
        if ((op & 0x30) == 0x30 && !mine.isEmpty())
            mine.removeFirst();
    }
    mine.clear();
    // The iteration's subscribers have expired: listing removes them and leaves the fixed two
    // (bound again, as the input may have bound over their addresses).
    for (int i = 0; i < 2; ++i)
        ZanDbus::bind(dbus, fixedUrls[i], bus->fixed[i].toWeakRef());
    const QList<QUrl> left = ZanDbus::findAll(dbus, QRegularExpression(QStringLiteral(".*")));
    zanfuzz::require(left.size() == 2, "expired subscribers were listed or fixed ones lost");
    return 0;
}
