// A plug-in built out of tree with the package's zanbase_add_plugin(): it serves //kit on the
// bus of the installed zanhost, owned by the delegate it binds for itself.
#include <zanbase/ZanContext.h>
#include <zanbase/ZanContextDelegate.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanObject.h>
#include <zanbase/ZanSelfBinding.h>

#include <QtPlugin>

class KitPlugin : public ZanObject, public ZanContext, public ZanDbusSubscriber
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.tests.KitPlugin")
    Q_INTERFACES(ZanContext)
    Q_PROPERTY(ZanDbus* zanDbus MEMBER dbus)
    Q_PROPERTY(ZanEmitter* zanEmitter READ emitter WRITE setEmitter)

public:
    bool invoked(const QUrl&, QJsonObject*, QJsonObject* reply) override
    {
        if (reply)
            reply->insert(QStringLiteral("kit"), QStringLiteral("answered"));
        return true;
    }

protected:
    bool load0(QVariant&) override { return false; }
    bool save0(QVariant&) override { return false; }
    ZanEmitter* emitter() const { return nullptr; }
    void setEmitter(ZanEmitter* emitter)
    {
        if (!selfBinding.bind<ZanContextDelegate>(this, emitter))
            return;
        const auto self = qSharedPointerDynamicCast<ZanDbusSubscriber>(selfBinding.sharedOwner());
        ZanDbus::bind(dbus, QUrl(QStringLiteral("//kit")), self.toWeakRef());
    }

private:
    ZanDbus* dbus = nullptr;
    ZanSelfBinding selfBinding;
};

#include "kitplugin.moc"
