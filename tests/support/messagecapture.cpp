// SPDX-License-Identifier: MIT
#include "support/messagecapture.h"

#include <QMutex>

namespace {
// Guards `current` and every capture's messages: the handler runs on any thread.
QMutex mutex;
// The newest capture, from which `outer` leads to the older ones; null when there is none, and the
// handler then drops the message.
MessageCapture* current = nullptr;
} // namespace

MessageCapture::MessageCapture(bool forward)
    : forward(forward)
    , outer(current)
{
    {
        QMutexLocker locker(&mutex);
        // Set before the handler is installed, so that the first message already finds its
        // capture.
        current = this;
    }
    previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
    QMutexLocker locker(&mutex);
    // With capture B started inside A, this makes A the receiver again.
    current = outer;
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QtMessageHandler next = nullptr;
    {
        QMutexLocker locker(&mutex);
        if (!current)
            return;
        current->written.append({type, text});
        if (current->forward && type != QtDebugMsg)
            next = current->previous;
    }
    // Called after the lock is released: the mutex is not recursive, so a replaced handler that
    // logs something itself would otherwise deadlock.
    if (next)
        next(type, context, text);
}

QList<MessageCapture::Message> MessageCapture::messages() const
{
    QMutexLocker locker(&mutex);
    return written;
}

QStringList MessageCapture::texts() const
{
    QStringList result;
    // Works on a copy, so the lock is not held while the result is built; the other readers below
    // do the same.
    const QList<Message> all = messages();
    for (const Message& message : all)
        result.append(message.text);
    return result;
}

QList<NamedLine> MessageCapture::namedLines(const QString& name) const
{
    QList<NamedLine> result;
    const QList<Message> all = messages();
    for (const Message& message : all) {
        NamedLine line;
        if (parseNamedLine(message.text, &line, name))
            result.append(line);
    }
    return result;
}

QStringList MessageCapture::namedTexts(const QString& name) const
{
    QStringList result;
    const QList<NamedLine> lines = namedLines(name);
    for (const NamedLine& line : lines)
        result.append(line.text);
    return result;
}

QStringList MessageCapture::lines(const QString& name) const
{
    QStringList result;
    const QList<Message> all = messages();
    for (const Message& message : all) {
        NamedLine line;
        if (parseNamedLine(message.text, &line, name)) {
            // The text goes in last, so a "%1" inside it is left as it is.
            result.append(QStringLiteral("[%1] %2").arg(line.bits).arg(line.text));
            continue;
        }
        // Indexed by QtMsgType: debug, warning, critical, fatal, info.
        static const char* const levels[] = {"debug: ", "warning: ", "critical: ", "fatal: ", "info: "};
        const int type = int(message.type);
        // A type outside 0 to 4 gets no prefix instead of reading past the table.
        const char* level = type >= 0 && type < 5 ? levels[type] : "";
        result.append(QLatin1String(level) + message.text);
    }
    return result;
}

QStringList MessageCapture::linesStartingWith(const QString& prefix, const QString& name) const
{
    QStringList result;
    // The prefix is compared with the finished line, so "warning: " picks out the warnings that
    // are not named lines of `name`.
    const QStringList all = lines(name);
    for (const QString& line : all) {
        if (line.startsWith(prefix))
            result.append(line);
    }
    return result;
}

// Forgets the messages so far; the capture stays installed and goes on collecting.
void MessageCapture::clear()
{
    QMutexLocker locker(&mutex);
    written.clear();
}
