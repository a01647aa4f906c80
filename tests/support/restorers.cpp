// SPDX-License-Identifier: MIT
#include "support/restorers.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>

// Captures process-wide state in constructors and writes it back in destructors, so each restorer
// must be constructed before the change it undoes.
RestoreLibraryPaths::RestoreLibraryPaths()
    : saved(QCoreApplication::libraryPaths())
{}

RestoreLibraryPaths::~RestoreLibraryPaths()
{
    QCoreApplication::setLibraryPaths(saved);
}

RestoreEnvironment::RestoreEnvironment(const char* name)
    : name(name)
    , wasSet(qEnvironmentVariableIsSet(name))
    , saved(qgetenv(name))
{}

RestoreEnvironment::~RestoreEnvironment()
{
    // A variable set to an empty value and an unset one both save an empty array; only wasSet
    // tells them apart.
    if (wasSet)
        qputenv(name.constData(), saved);
    else
        qunsetenv(name.constData());
}

RestoreCurrentDirectory::RestoreCurrentDirectory()
    : saved(QDir::currentPath())
{}

RestoreCurrentDirectory::~RestoreCurrentDirectory()
{
    QDir::setCurrent(saved);
}

namespace {
// Constructor and destructor pair these types with saved by position, so the order and length must
// fit both.
const QtMsgType switchable[4] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};
}

RestoreLoggingSwitches::RestoreLoggingSwitches()
{
    for (int i = 0; i < 4; ++i)
        saved[i] = QLoggingCategory::defaultCategory()->isEnabled(switchable[i]);
}

RestoreLoggingSwitches::~RestoreLoggingSwitches()
{
    for (int i = 0; i < 4; ++i)
        QLoggingCategory::defaultCategory()->setEnabled(switchable[i], saved[i]);
}
