// SPDX-License-Identifier: MIT
#include <ZanDefaultConfig>
#include <ZanDefaultEmitter>

#include <QJsonObject>

// Makes a configuration through the emitter and exits with 0 only when the 1 stored under "k"
// reads back through the ZanConfig interface.
int main()
{
    QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
    emitter->install(emitter);
    const QJsonObject json{{QStringLiteral("k"), 1}};
    QObject* config =
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, json));
    const bool ok =
        ZanConfig::toJson(qobject_cast<ZanConfig*>(config)).value(QStringLiteral("k")).toInt() == 1;
    emitter->shutdown();
    return ok ? 0 : 1;
}
