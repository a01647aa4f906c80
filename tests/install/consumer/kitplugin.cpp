// SPDX-License-Identifier: MIT
// A plug-in built out of tree with the package's zanbase_add_plugin(): it serves //kit on the
// bus, counts the requests it answers and hands the count over to its next version.
#include <zanbase/ZanBusPlugin.h>
#include <zanbase/ZanHandOver.h>

#include <QAtomicInt>
#include <QJsonObject>
#include <QtPlugin>

class KitPlugin : public ZanBusPlugin, public ZanHandOver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.tests.KitPlugin")
    Q_INTERFACES(ZanHandOver)

public:
    KitPlugin()
        : ZanBusPlugin(QStringLiteral("kit"))
    {}

    bool invoked(const QUrl&, QJsonObject*, QJsonObject* reply) override
    {
        if (!reply)
            return false;
        reply->insert(QStringLiteral("kit"), QStringLiteral("answered"));
        reply->insert(QStringLiteral("count"), count.fetchAndAddRelaxed(1) + 1);
        // Which version answered: each one is another object.
        reply->insert(QStringLiteral("root"), QString::number(quintptr(this), 16));
        return true;
    }
    QJsonObject handOver() override { return {{QStringLiteral("count"), count.loadRelaxed()}}; }
    void takeOver(const QJsonObject& state) override
    {
        count.storeRelaxed(state.value(QStringLiteral("count")).toInt());
    }

private:
    QAtomicInt count;
};

#include "kitplugin.moc"
