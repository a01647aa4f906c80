// SPDX-License-Identifier: MIT
#include <zanbase/ZanLoggerDelegate.h>

// Relays logging calls to a target object, given as a plain or a shared pointer. Each method wraps
// the static ZanLogger function of the same name, less the 0, in a lambda that forward() receives
// together with the interface type.
ZanLoggerDelegate::ZanLoggerDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanLogger*>(this);
}

// Moves the shared pointer on, so the reference takes over the caller's share instead of adding
// one.
ZanLoggerDelegate::ZanLoggerDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    interfaceValue = QVariant::fromValue<ZanLogger*>(this);
}

ZanLoggerDelegate::~ZanLoggerDelegate() = default;

bool ZanLoggerDelegate::info0()
{
    // The lambda captures by reference, so it may run only while this call is on the stack.
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::info(s); });
}

void ZanLoggerDelegate::info0(const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::info(s, text); });
}

bool ZanLoggerDelegate::debug0()
{
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::debug(s); });
}

void ZanLoggerDelegate::debug0(const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::debug(s, text); });
}

bool ZanLoggerDelegate::warning0()
{
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::warning(s); });
}

void ZanLoggerDelegate::warning0(const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::warning(s, text); });
}

bool ZanLoggerDelegate::critical0()
{
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::critical(s); });
}

void ZanLoggerDelegate::critical0(const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::critical(s, text); });
}

// Fatal has just the text form; the other four levels also have one that returns a bool.
void ZanLoggerDelegate::fatal0(const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::fatal(s, text); });
}

int ZanLoggerDelegate::log0(const QString& name)
{
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::log(s, name); });
}

int ZanLoggerDelegate::log0(int index)
{
    return forward<ZanLogger>([&](ZanLogger* s) { return ZanLogger::log(s, index); });
}

// Takes an index, whereas log0(name) and log0(index) return an int.
void ZanLoggerDelegate::log0(int index, int level, const QString& text)
{
    forward<ZanLogger>([&](ZanLogger* s) { ZanLogger::log(s, index, level, text); });
}
