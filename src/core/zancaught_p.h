// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <exception>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// Plug-in code that the library calls on its own threads and event loops (a root object's
// constructor, a property setter during injection, a bus subscriber, a scheduled activity)
// must never end the host with an exception. Runs `work()` and answers true when it returns;
// when it throws, the exception is caught, described in `failure` ("threw: " + what(), or
// that it threw something that is no std::exception) and false is answered. The unwinding
// of a cancelled thread is let through: stopping it would end the process.
template <typename Work> bool zanCaught(Work&& work, QString& failure)
{
    try {
        work();
        return true;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (const std::exception& error) {
        failure = QStringLiteral("threw: %1").arg(QString::fromUtf8(error.what()));
    } catch (...) {
        failure = QStringLiteral("threw an exception that is no std::exception");
    }
    return false;
}
