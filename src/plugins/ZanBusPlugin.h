// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanObject.h>

#include <QString>

/**
 * The base of a plug-in root object that serves one bus host: it subscribes itself at
 * "//" + host when its zanDbus property is written (as the library set injects it), so its
 * author writes only invoked():
 *
 * @code
 * class Hello : public ZanBusPlugin
 * {
 *     Q_OBJECT
 *     Q_PLUGIN_METADATA(IID "example.Hello")
 * public:
 *     Hello() : ZanBusPlugin(QStringLiteral("hello")) {}
 *     bool invoked(const QUrl&, QJsonObject*, QJsonObject* reply) override
 *     {
 *         if (reply)
 *             reply->insert(QStringLiteral("text"), QStringLiteral("hello"));
 *         return true;
 *     }
 * };
 * @endcode
 *
 * A newer version of the same library family that serves the same host takes the address
 * over and the older one is retired: it keeps answering until the newer one's injection has
 * finished, then lets go of itself, is deleted once the calls running on it return, and its
 * file is unloaded.
 *
 * Properties a derived class declares are written after zanDbus, that is after it has started
 * serving, by the loading thread while invoked() may already run on others: a plain member
 * read in invoked() races with that write, null check or not. What logger() and dbus() return
 * is written before it serves. Another service that invoked() uses is kept in an atomic
 * member (`std::atomic<ZanConfig*>`, say) that its accessor stores and invoked() loads once,
 * with a null check; or the plug-in derives from ZanObject instead and subscribes itself last,
 * from its zanEmitter accessor, as examples/plugins/greeter does.
 *
 * Ownership: the object keeps itself alive, as long as its library set lives and no newer
 * version of its family serves its host; the bus holds it weakly. It serves only when it was
 * loaded by a library set (a plug-in root); created otherwise it never subscribes.
 *
 * Thread-safety: invoked() runs on the callers' threads, possibly several at once. The
 * properties are written once, by the injection on the library set's thread.
 */
class ZANBASE_EXPORT ZanBusPlugin : public ZanObject, public ZanDbusSubscriber
{
    Q_OBJECT
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanDbus* zanDbus READ getSetZanDbus WRITE getSetZanDbus)

public:
    /** Serves the bus host @p host (lower case, e.g. "hello") once a bus is injected. */
    explicit ZanBusPlugin(QString host, QObject* parent = nullptr);
    ~ZanBusPlugin() override;

    /** The bus host served, "//" + host. */
    QString host() const { return busHost; }

protected:
    /** The logger injected, or null. */
    ZanLogger* logger() const { return zanLogger; }
    /** The bus injected, or null. */
    ZanDbus* dbus() const { return zanDbus; }

    /** The property zanLogger: a non-null logger is kept and returned; reading gives it. */
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /** The first non-null bus written subscribes this object at "//" + host. */
    ZanDbus* getSetZanDbus(ZanDbus* dbus = nullptr);

private:
    QString busHost;
    ZanLogger* zanLogger = nullptr;
    ZanDbus* zanDbus = nullptr;
};
