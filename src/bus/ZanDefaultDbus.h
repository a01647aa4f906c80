// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDbusSubscriber.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanLogger.h>
#include <zanbase/ZanNamedLogger.h>
#include <zanbase/ZanSelfBinding.h>
#include <zanbase/ZanStatus.h>

#include <QHash>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringView>
#include <QWeakPointer>

#include <memory>

struct ZanDbusEntry;
struct ZanDefaultDbusPrivate;

/**
 * The default message bus. Subscribers are kept by bus address, "//" + host + path of the URL
 * they were bound with (fully decoded; QUrl gives the host in lower case, the path is kept
 * exactly). A URL with a host is a directed request: it reaches the subscriber at its exact
 * address, else the one at "//" + host. A URL without host is broadcast to every live
 * subscriber; one whose host does not parse reaches nobody. Subscriptions, removals and
 * invocations are logged under the logger name "zanbase" with the level bits 4 and 8 (traced
 * URLs without their password).
 *
 * A subscriber that throws never passes its exception to the caller. Its call counts as not
 * handled: a directed invoke answers false; a broadcast goes on with the other subscribers,
 * each still called exactly once, and answers true only when one of those handled it. The
 * reply keeps whatever the subscriber wrote into it before it threw. Each such exception is
 * reported in one line naming the address or URL and what() as a warning of the bus's logger
 * (under "zanbase" bit 8 when the logger has warnings off), or as a Qt warning when the bus
 * has no logger.
 *
 * Ownership: created without parent; once its zanEmitter property is written it binds a
 * ZanDbusDelegate for itself, which from then on owns it. Subscribers are held only weakly:
 * the bus never keeps one alive beyond the call it is making, and subscribers do not keep
 * the bus alive.
 *
 * Thread-safety: bind, find, findAll and invoke may be called from any thread at once. One
 * non-recursive mutex guards the table; it is never held while a subscriber runs (directed
 * or broadcast), so a subscriber may use the bus from inside invoked(). A directed invoke and
 * find take no lock: they read the table as published after its last change, a persistent
 * trie whose changes copy only the path to the entry changed (the lock is taken only when the
 * entry they met has expired: the table then decides). The properties are written while the
 * bus is wired, before other threads use it; their accessors take no lock.
 */
class ZANBASE_EXPORT ZanDefaultDbus : public QObject, public ZanDbus, public ZanStatus
{
    Q_OBJECT
    Q_INTERFACES(ZanDbus ZanStatus)
    Q_PROPERTY(ZanLogger* zanLogger READ getSetZanLogger WRITE getSetZanLogger)
    Q_PROPERTY(ZanEmitter* zanEmitter READ getSetZanEmitter WRITE getSetZanEmitter)

public:
    /** The name to create it by: `ZanEmitter::zanemit(emitter, ZanDefaultDbus::TypeName)`. */
    static const char* const TypeName;

    Q_INVOKABLE ZanDefaultDbus();
    ~ZanDefaultDbus() override;

    /**
     * {"addresses": every address in address order, {"address", "bound", "alive", "served",
     * "failed"}}: the bound ones, with whether their subscriber is still alive, and those no
     * longer bound whose requests were counted; per address the requests its subscriber
     * served (returned true) and failed (returned false) since the bus was made. Reading
     * removes no expired entry.
     */
    QJsonObject status() override;

protected:
    bool bind0(const QUrl& url, QWeakPointer<ZanDbusSubscriber> subscriber) override;
    bool find0(const QUrl& url) override;
    QList<QUrl> findAll0(const QRegularExpression& pattern) override;
    bool invoke0(const QUrl& url, QJsonObject* request, QJsonObject* reply) override;

    /**
     * A non-null logger replaces the named logger ("zanbase") and the logger for warnings on
     * every write and is returned; reading the property gives null.
     */
    ZanLogger* getSetZanLogger(ZanLogger* logger = nullptr);
    /**
     * Self-binding: a non-null emitter gets a ZanDbusDelegate for this bus and is returned;
     * the emitter is not kept, so reading the property gives null.
     */
    ZanEmitter* getSetZanEmitter(ZanEmitter* emitter = nullptr);

private:
    bool broadcast(const QUrl& url, QJsonObject* request, QJsonObject* reply);
    // Calls one subscriber; `address` is the entry a broadcast reached, empty for a directed call.
    bool call(ZanDbusSubscriber& subscriber, const QUrl& url, QJsonObject* request, QJsonObject* reply,
              const QString& address) const;
    void logRemoved(QStringView address) const;
    // Calls `look` with the table's root as last published, without the lock, and returns its
    // result.
    template <class F> auto lookUp(F&& look);
    // Under the lock: removes the expired entries and calls `visit(entry, subscriber)` for
    // every live one.
    template <class F> void forEachLive(F&& visit);
    // The subscriber a directed request for the URL `resolved` (as the bus read it) reaches,
    // chosen in the table under the lock, with its entry; drops the entry chosen when it has
    // expired.
    QSharedPointer<ZanDbusSubscriber> lockedChoice(const void* resolved, ZanDbusEntry** entry);

    QMutex mutex;
    // Stays empty: the table is a persistent hash trie in the private half, guarded by `mutex`;
    // the member keeps the class layout.
    QHash<QString, QWeakPointer<ZanDbusSubscriber>> subscribers;
    ZanNamedLogger namedLogger;
    ZanSelfBinding selfBinding;
    // The last logger written, for warnings; not owned.
    ZanLogger* zanLogger = nullptr;
    // The table and what lock-free readers reach it through.
    const std::unique_ptr<ZanDefaultDbusPrivate> d;
};
