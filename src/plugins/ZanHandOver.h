// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QJsonObject>
#include <QObject>

/**
 * State carried from one version of a plug-in to the next across a hot deploy. A root object
 * that takes part implements this interface and lists it in Q_INTERFACES(ZanHandOver).
 *
 * When a newer version of a library family loads while an older one is current, and both
 * roots take part, the library set calls handOver() once on the older root and passes what it
 * returns to takeOver() on the newer root, before the newer root is injected (and so before
 * it binds itself in the older one's place). A root that does not take part works as before:
 * an older one that does not hand over gives the newer one nothing (takeOver is not called);
 * a newer one that does not take over leaves handOver uncalled.
 *
 * @code
 * class Counter : public ZanObject, public ZanHandOver, ...
 * {
 *     Q_INTERFACES(ZanHandOver ...)
 *     QJsonObject handOver() override { return {{"count", count.loadRelaxed()}}; }
 *     void takeOver(const QJsonObject& state) override { count = state.value("count").toInt(); }
 * };
 * @endcode
 *
 * Thread-safety: both run on the library set's thread. The older root still serves its
 * callers on other threads while and after it hands over, until the newer one has bound
 * itself: what it changes after handOver() returns is not carried over. An exception from
 * either is caught and reported; the newer version then starts without the state.
 */
class ZANBASE_EXPORT ZanHandOver
{
public:
    /**
     * Destroys the root's interface part. Slot order: the destructor first, then handOver,
     * then takeOver.
     */
    virtual ~ZanHandOver();

    /** The state to carry over, called once on the version being replaced. */
    virtual QJsonObject handOver() = 0;
    /** Receives the replaced version's state, called once before this version is injected. */
    virtual void takeOver(const QJsonObject& state) = 0;
};

Q_DECLARE_INTERFACE(ZanHandOver, "zanbase::ZanHandOver")
