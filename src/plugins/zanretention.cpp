// SPDX-License-Identifier: MIT
#include "zanretention_p.h"

#include <zanbase/ZanDelegate.h>
#include <zanbase/ZanEmitter.h>
#include <zanbase/ZanStatus.h>
#include <zanbase/ZanThreadPool.h>
#include <zanbase/ZanThreadPoolSet.h>

#include "../core/zanowner_p.h"
#include "../core/zanheld_p.h"
#include "../scheduler/zanschedulerthread_p.h"

#include <QJsonArray>
#include <QMap>
#include <QSet>

#include <cxxabi.h>
#include <cstdlib>
#include <link.h>
#include <typeinfo>

namespace {
struct Search
{
    quintptr address;
    QVector<QPair<quintptr, quintptr>>* ranges;
};

int findFile(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    QVector<QPair<quintptr, quintptr>> ranges;
    bool inside = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const quintptr start = info->dlpi_addr + segment.p_vaddr;
        const quintptr end = start + segment.p_memsz;
        ranges.append({start, end});
        inside = inside || (search->address >= start && search->address < end);
    }
    if (!inside)
        return 0;
    *search->ranges = ranges;
    return 1;
}

// The class name of a polymorphic object, as the compiler names it, demangled.
QString classOf(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : type.name());
    std::free(name);
    return text;
}

// The first word of a polymorphic object is its virtual table, which lives in the file that
// defines the object's class.
template <class T> const void* virtualTableOf(const T* object)
{
    return *static_cast<const void* const*>(dynamic_cast<const void*>(object));
}

// A shared pointer's count block holds the function that deletes the object, made by the code
// that made the pointer: a pointer made in a plug-in's file calls into that file when its
// object goes, whatever the object's class. (Qt lays out a shared pointer as the object, then
// the count block, which starts with the weak and strong counts and that function.)
template <class T> const void* deleterOf(const QSharedPointer<T>& pointer)
{
    struct Block
    {
        int weakref;
        int strongref;
        void (*destroyer)(void*);
    };
    struct Layout
    {
        T* value;
        const Block* d;
    };
    static_assert(sizeof(QSharedPointer<T>) == sizeof(Layout), "QSharedPointer is a value and a count block");
    const Layout* layout = reinterpret_cast<const Layout*>(&pointer);
    return layout->d ? reinterpret_cast<const void*>(layout->d->destroyer) : nullptr;
}

struct Kind
{
    const char* one;
    const char* many;
};
const Kind DelegateTarget{"delegate target", "delegate targets"};
const Kind Delegate{"delegate", "delegates"};
const Kind Subscriber{"bus subscriber", "bus subscribers"};
const Kind Activity{"scheduled activity", "scheduled activities"};
const Kind Schedule{"schedule", "schedules"};
const Kind Thread{"pool thread", "pool threads"};
const Kind Job{"job", "jobs"};

// Counts the held objects of the file's classes by kind and class, each object once per kind.
class Tally
{
public:
    explicit Tally(const ZanMappedFile& file)
        : file(file)
    {}

    void addQObject(const Kind& kind, const void* object, const QMetaObject* meta)
    {
        if (meta && file.contains(meta))
            add(kind, object, QString::fromLatin1(meta->className()));
    }
    template <class T> void addObject(const Kind& kind, const T* object)
    {
        if (object && file.contains(virtualTableOf(object)))
            add(kind, dynamic_cast<const void*>(object), classOf(typeid(*object)));
    }
    // An object held through a shared pointer: kept by its class, or by a pointer made by the
    // file's code.
    template <class T> void addShared(const Kind& kind, const QSharedPointer<T>& object)
    {
        if (!object)
            return;
        addObject(kind, object.data());
        if (file.contains(deleterOf(object)))
            add(kind, dynamic_cast<const void*>(object.data()),
                classOf(typeid(*object)) + QStringLiteral(" (shared by the plug-in's code)"));
    }

    QStringList texts() const
    {
        QStringList list;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const Kind& kind = *it.key().first;
            list.append(QStringLiteral("%1 %2 of class %3")
                            .arg(it.value())
                            .arg(QLatin1String(it.value() == 1 ? kind.one : kind.many), it.key().second));
        }
        return list;
    }

private:
    void add(const Kind& kind, const void* object, const QString& className)
    {
        if (seen.contains({&kind, object}))
            return;
        seen.insert({&kind, object});
        ++counts[{&kind, className}];
    }

    const ZanMappedFile& file;
    QSet<QPair<const Kind*, const void*>> seen;
    QMap<QPair<const Kind*, QString>, int> counts;
};

// The status of the emitter behind `emitter` (itself, or its delegate's target, then held in
// `held`), which lists the bound delegates.
ZanStatus* emitterStatus(ZanEmitter* emitter, QSharedPointer<ZanStatus>& held)
{
    if (auto* delegate = dynamic_cast<ZanDelegate*>(emitter)) {
        held = delegate->target<ZanStatus>();
        return held.data();
    }
    return dynamic_cast<ZanStatus*>(emitter);
}

// What one pool's threads are, copied while the pool is locked.
struct Threads
{
    QVector<QPair<const QThread*, const QMetaObject*>> threads;
    QList<QSharedPointer<ZanScheduledActivity>> activities;
};

void collectThread(QThread* thread, void* data)
{
    auto* threads = static_cast<Threads*>(data);
    threads->threads.append({thread, thread->metaObject()});
    if (auto* scheduled = qobject_cast<ZanSchedulerThread*>(thread)) {
        if (QSharedPointer<ZanScheduledActivity> activity = scheduled->activity())
            threads->activities.append(activity);
    }
}

// The threads of every pool a thread pool set made so far, as its status names them (a name
// it lists is found, never made).
void collectPoolThreads(QObject* target, Threads* threads)
{
    auto* set = qobject_cast<ZanThreadPoolSet*>(target);
    auto* shown = qobject_cast<ZanStatus*>(target);
    if (!set || !shown)
        return;
    const QJsonArray pools = shown->status().value(QStringLiteral("thread-pools")).toArray();
    for (const QJsonValue& pool : pools) {
        const QString name = pool.toObject().value(QStringLiteral("name")).toString();
        if (const QSharedPointer<ZanThreadPool> found = ZanThreadPoolSet::find(set, name))
            found->listAll(&collectThread, threads);
    }
}
} // namespace

ZanMappedFile ZanMappedFile::containing(const void* address)
{
    ZanMappedFile file;
    Search search{quintptr(address), &file.ranges};
    dl_iterate_phdr(&findFile, &search);
    return file;
}

bool ZanMappedFile::contains(const void* address) const
{
    const quintptr at = quintptr(address);
    for (const auto& range : ranges) {
        if (at >= range.first && at < range.second)
            return true;
    }
    return false;
}

QStringList zanKeepersOf(const ZanMappedFile& file, ZanEmitter* emitter)
{
    Tally tally(file);
    const auto owned = zanOwnedObjects();
    for (const auto& object : owned)
        tally.addQObject(DelegateTarget, object.first, object.second);

    // Strong pointers taken here are dropped at the end, outside every lock.
    QList<QSharedPointer<QObject>> targets;
    Threads threads;
    QSharedPointer<ZanStatus> held;
    if (ZanStatus* wiring = emitterStatus(emitter, held)) {
        const auto bound = wiring->delegates();
        for (const auto& delegate : bound) {
            tally.addShared(Delegate, delegate);
            if (QSharedPointer<QObject> target = delegate ? delegate->target<QObject>() : nullptr) {
                tally.addQObject(DelegateTarget, target.data(), target->metaObject());
                targets.append(target);
            }
        }
        for (const QSharedPointer<QObject>& target : qAsConst(targets))
            collectPoolThreads(target.data(), &threads);
    }
    for (const auto& thread : qAsConst(threads.threads))
        tally.addQObject(Thread, thread.first, thread.second);
    for (const QSharedPointer<ZanScheduledActivity>& activity : qAsConst(threads.activities)) {
        tally.addShared(Activity, activity);
        tally.addShared(Schedule, activity->scheduleShared());
    }
    const QList<QSharedPointer<ZanDbusSubscriber>> subscribers = zanLiveSubscribers();
    for (const QSharedPointer<ZanDbusSubscriber>& subscriber : subscribers)
        tally.addShared(Subscriber, subscriber);
    const QList<QSharedPointer<ZanJob>> jobs = zanLiveJobs();
    for (const QSharedPointer<ZanJob>& job : jobs)
        tally.addShared(Job, job);
    return tally.texts();
}
