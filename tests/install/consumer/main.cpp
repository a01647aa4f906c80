// SPDX-License-Identifier: MIT
// The README's quick start, built against the installed package.
#include <zanbase/zanbase.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <cstdio>

// Creates a configuration through an installed emitter, injects it into an object, then makes a
// second configuration and checks that the same object now reads version 2 and that the first
// configuration has been deleted. The exit code is 0 only when both hold.
class Greeter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanConfig* zanConfig MEMBER config)
public:
    ZanConfig* config = nullptr;
    int version() const { return ZanConfig::toJson(config).value(QStringLiteral("version")).toInt(); }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
    emitter->install(emitter);
    const QJsonObject version1{{QStringLiteral("version"), 1}};
    // A QPointer turns null when its object is deleted, so at the end it tells whether the second
    // emit removed the first configuration.
    QPointer<QObject> first =
        ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, version1));
    Greeter greeter;
    ZanEmitter::inject(emitter.data(), &greeter);
    std::printf("configured: %d\n", greeter.version());

    const QJsonObject version2{{QStringLiteral("version"), 2}};
    ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, version2));
    std::printf("redirected: %d, first deleted: %s\n", greeter.version(), first ? "no" : "yes");
    const bool ok = greeter.version() == 2 && !first;
    emitter->shutdown();
    return ok ? 0 : 1;
}

#include "main.moc"
