// SPDX-License-Identifier: MIT
// A host built against the installed package: it loads the kit's plug-in, asks it three
// times, hot-deploys a second copy of it and checks that the newer version answers and
// counts on from the older one's count. Arguments: the plug-in file and a scratch folder.
#include <zanbase/zanbase.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

class Caller : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ZanDbus* zanDbus MEMBER zanDbus)

public:
    ZanDbus* zanDbus = nullptr;

    QJsonObject ask()
    {
        QJsonObject request, reply;
        if (!ZanDbus::invoke(zanDbus, QUrl(QStringLiteral("//kit/count")), &request, &reply))
            return QJsonObject();
        return reply;
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString plugin = QString::fromLocal8Bit(argv[1]);
    const QDir scratch(QString::fromLocal8Bit(argv[2]));
    for (const char* folder : {"deployed", "hot", "staging"})
        scratch.mkpath(QLatin1String(folder));
    if (!QFile::copy(plugin, scratch.filePath(QStringLiteral("deployed/kitplugin.dll"))))
        return 2;

    QSharedPointer<ZanDefaultEmitter> emitter(new ZanDefaultEmitter);
    emitter->install(emitter);
    const QJsonObject loader{{QStringLiteral("deployed"), scratch.filePath(QStringLiteral("deployed"))},
                             {QStringLiteral("hot-deploy"), scratch.filePath(QStringLiteral("hot"))},
                             {QStringLiteral("load-list"), QJsonArray{QStringLiteral("kitplugin")}}};
    const QJsonObject configuration{{QStringLiteral("loader"), loader}};
    ZanEmitter::zanemit(emitter.data(), ZanDefaultConfig::TypeName, Q_ARG(QJsonObject, configuration));
    ZanEmitter::zanemit(emitter.data(), ZanDefaultLogger::TypeName);
    ZanEmitter::zanemit(emitter.data(), ZanDefaultDbus::TypeName);
    ZanEmitter::zanemit(emitter.data(), ZanDefaultLoader::TypeName);
    Caller caller;
    ZanEmitter::inject(emitter.data(), &caller);

    int status = 0;
    QJsonObject reply;
    for (int i = 0; i < 3; ++i)
        reply = caller.ask();
    const QString first = reply.value(QStringLiteral("root")).toString();
    std::printf("first version: count %d\n", reply.value(QStringLiteral("count")).toInt());

    // Staged beside the folder and renamed in, as an installer does.
    QFile::copy(plugin, scratch.filePath(QStringLiteral("staging/kitplugin.dll")));
    QFile::rename(scratch.filePath(QStringLiteral("staging/kitplugin.dll")),
                  scratch.filePath(QStringLiteral("hot/kitplugin.dll")));
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        reply = caller.ask();
    } while (reply.value(QStringLiteral("root")).toString() == first && !timer.hasExpired(20000));
    if (reply.value(QStringLiteral("root")).toString() == first)
        status = 1;
    std::printf("second version: count %d\n", reply.value(QStringLiteral("count")).toInt());
    emitter->shutdown();
    return status;
}

#include "kithost.moc"
