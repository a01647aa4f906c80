// SPDX-License-Identifier: MIT
// A plug-in that only serves the bus, at //hello: "/greet" answers with a greeting and the
// number of requests this version has answered. A newer version dropped into the hot-deploy
// folder takes //hello over; this one then retires.
#include <zanbase/ZanBusPlugin.h>

#include <QAtomicInt>
#include <QJsonObject>
#include <QtPlugin>

class HelloPlugin : public ZanBusPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.examples.Hello")

public:
    HelloPlugin()
        : ZanBusPlugin(QStringLiteral("hello"))
    {}

    bool invoked(const QUrl& url, QJsonObject* request, QJsonObject* reply) override
    {
        if (url.path() != QLatin1String("/greet") || !reply)
            return false;
        QString name = request ? request->value(QStringLiteral("name")).toString() : QString();
        if (name.isEmpty())
            name = QStringLiteral("world");
        reply->insert(QStringLiteral("greeting"), QStringLiteral("Hello, %1!").arg(name));
        reply->insert(QStringLiteral("answered"), answered.fetchAndAddRelaxed(1) + 1);
        return true;
    }

private:
    QAtomicInt answered;
};

#include "HelloPlugin.moc"
