// SPDX-License-Identifier: MIT
#pragma once

// Collects what is written through Qt's message logging for as long as it lives: it installs
// its handler on construction and puts back the handler it replaced, and the default logging
// category's switches (the default logger turns them on and off), on destruction. Messages
// may arrive on any thread; every read returns a copy taken under the capture's lock. Qt has
// one handler, so the newest capture receives everything until it goes; captures must end in
// the reverse order of their start (as scoped objects do). Not copyable.
#include "support/namedline.h"
#include "support/restorers.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
        bool operator==(const Message& other) const { return type == other.type && text == other.text; }
    };

    // With `forward`, messages other than debug messages also reach the handler replaced.
    explicit MessageCapture(bool forward = false);
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    QList<Message> messages() const;
    QStringList texts() const;
    // The named lines of `name` (of any name when empty), taken apart.
    QList<NamedLine> namedLines(const QString& name = QString()) const;
    // The texts of the named lines of `name`.
    QStringList namedTexts(const QString& name) const;
    // Every message as one line: a named line of `name` as "[BITS] TEXT", any other message as
    // its level and text ("debug: ", "info: ", "warning: ", "critical: ", "fatal: ").
    QStringList lines(const QString& name = QStringLiteral("zanbase")) const;
    // Those of lines() that start with `prefix`.
    QStringList linesStartingWith(const QString& prefix,
                                  const QString& name = QStringLiteral("zanbase")) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    RestoreLoggingSwitches switches;
    const bool forward;
    MessageCapture* const outer;
    QtMessageHandler previous = nullptr;
    QList<Message> written;
};
