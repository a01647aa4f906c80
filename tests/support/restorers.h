// SPDX-License-Identifier: MIT
#pragma once

// Process-wide state a test changes, put back when the restorer goes: Qt's library paths, one
// environment variable, the current directory, the default logging category's switches. Each
// saves on construction and restores on destruction; use them from the main thread, scoped to
// a test function or held by the test object. Not copyable.
#include <QByteArray>
#include <QString>
#include <QStringList>

class RestoreLibraryPaths
{
public:
    RestoreLibraryPaths();
    ~RestoreLibraryPaths();
    RestoreLibraryPaths(const RestoreLibraryPaths&) = delete;
    RestoreLibraryPaths& operator=(const RestoreLibraryPaths&) = delete;

private:
    const QStringList saved;
};

// Puts back the variable's value, or unsets it when it was not set.
class RestoreEnvironment
{
public:
    explicit RestoreEnvironment(const char* name);
    ~RestoreEnvironment();
    RestoreEnvironment(const RestoreEnvironment&) = delete;
    RestoreEnvironment& operator=(const RestoreEnvironment&) = delete;

private:
    const QByteArray name;
    const bool wasSet;
    const QByteArray saved;
};

class RestoreCurrentDirectory
{
public:
    RestoreCurrentDirectory();
    ~RestoreCurrentDirectory();
    RestoreCurrentDirectory(const RestoreCurrentDirectory&) = delete;
    RestoreCurrentDirectory& operator=(const RestoreCurrentDirectory&) = delete;

private:
    const QString saved;
};

// The default category's debug, info, warning and critical switches.
class RestoreLoggingSwitches
{
public:
    RestoreLoggingSwitches();
    ~RestoreLoggingSwitches();
    RestoreLoggingSwitches(const RestoreLoggingSwitches&) = delete;
    RestoreLoggingSwitches& operator=(const RestoreLoggingSwitches&) = delete;

private:
    bool saved[4];
};
