#include <zanbase/ZanLoggerDelegate.h>

ZanLoggerDelegate::ZanLoggerDelegate(QObject* object)
    : ZanDelegate(referenceTo(object))
{
    interfaceValue = QVariant::fromValue<ZanLogger*>(this);
}

ZanLoggerDelegate::ZanLoggerDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    interfaceValue = QVariant::fromValue<ZanLogger*>(this);
}

ZanLoggerDelegate::~ZanLoggerDelegate() = default;

bool ZanLoggerDelegate::info0()
{
    return ZanLogger::info(target<ZanLogger>().data());
}

void ZanLoggerDelegate::info0(const QString& text)
{
    ZanLogger::info(target<ZanLogger>().data(), text);
}

bool ZanLoggerDelegate::debug0()
{
    return ZanLogger::debug(target<ZanLogger>().data());
}

void ZanLoggerDelegate::debug0(const QString& text)
{
    ZanLogger::debug(target<ZanLogger>().data(), text);
}

bool ZanLoggerDelegate::warning0()
{
    return ZanLogger::warning(target<ZanLogger>().data());
}

void ZanLoggerDelegate::warning0(const QString& text)
{
    ZanLogger::warning(target<ZanLogger>().data(), text);
}

bool ZanLoggerDelegate::critical0()
{
    return ZanLogger::critical(target<ZanLogger>().data());
}

void ZanLoggerDelegate::critical0(const QString& text)
{
    ZanLogger::critical(target<ZanLogger>().data(), text);
}

void ZanLoggerDelegate::fatal0(const QString& text)
{
    ZanLogger::fatal(target<ZanLogger>().data(), text);
}

int ZanLoggerDelegate::log0(const QString& name)
{
    return ZanLogger::log(target<ZanLogger>().data(), name);
}

int ZanLoggerDelegate::log0(int index)
{
    return ZanLogger::log(target<ZanLogger>().data(), index);
}

void ZanLoggerDelegate::log0(int index, int level, const QString& text)
{
    ZanLogger::log(target<ZanLogger>().data(), index, level, text);
}
