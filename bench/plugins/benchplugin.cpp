// SPDX-License-Identifier: MIT
// A small plug-in built twice (BENCH_VERSION "v1" and "v2"): its root object answers its
// version through ZanContext and binds a delegate for itself, so each deployed version takes
// the interface over from the one before.
#include <zanbase/ZanContext.h>
#include <zanbase/ZanContextDelegate.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanObject.h>
#include <zanbase/ZanSelfBinding.h>

#include <QtPlugin>

class BenchRoot : public ZanObject, public ZanContext
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zanbase.bench.BenchRoot")
    Q_INTERFACES(ZanContext)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

protected:
    bool load0(QVariant& value) override
    {
        value = QStringLiteral(BENCH_VERSION);
        return true;
    }
    bool save0(QVariant&) override { return false; }
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr)
    {
        return selfBinding.bind<ZanContextDelegate>(this, emitter);
    }

private:
    ZanSelfBinding selfBinding;
};

#include "benchplugin.moc"
