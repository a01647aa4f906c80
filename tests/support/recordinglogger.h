// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanLogger.h>

#include <QStringList>

// A logger that records what reaches it: "info: text", "warning: text" and, for named lines
// of the logger name "zanbase", "[level] text". `mask` is the level mask of "zanbase";
// `warnings` is what warning() answers. Owned by whoever binds it; use it on one thread.
class RecordingLogger : public QObject, public ZanLogger
{
    Q_OBJECT
    Q_INTERFACES(ZanLogger)

public:
    int mask = 3;
    bool warnings = true;
    QStringList lines;

    QStringList matching(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : lines) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

protected:
    bool info0() override { return true; }
    void info0(const QString& text) override { lines.append(QStringLiteral("info: ") + text); }
    bool debug0() override { return true; }
    void debug0(const QString& text) override { lines.append(QStringLiteral("debug: ") + text); }
    bool warning0() override { return warnings; }
    void warning0(const QString& text) override { lines.append(QStringLiteral("warning: ") + text); }
    bool critical0() override { return true; }
    void critical0(const QString& text) override { lines.append(QStringLiteral("critical: ") + text); }
    void fatal0(const QString& text) override { lines.append(QStringLiteral("fatal: ") + text); }
    int log0(const QString& name) override { return name == QLatin1String("zanbase") ? 0 : -1; }
    int log0(int index) override { return index == 0 ? mask : 0; }
    void log0(int, int level, const QString& text) override
    {
        lines.append(QStringLiteral("[%1] %2").arg(level).arg(text));
    }
};
