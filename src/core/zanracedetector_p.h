// SPDX-License-Identifier: MIT
#pragma once

// Hand-overs the race detector cannot see. In a ThreadSanitizer build, Qt is not instrumented,
// so a pointer handed to another thread through Qt's own internals (a QThreadPool's queue, for
// one) carries no happens-before edge. The handing side releases the pointer (the test build's
// Qt shim does that at QThreadPool::start()); the receiving side calls zanHandOverReceived()
// with it first thing. Everywhere else this is an empty inline function.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAN_RACE_DETECTOR 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(ZAN_RACE_DETECTOR)
#define ZAN_RACE_DETECTOR 1
#endif

#ifdef ZAN_RACE_DETECTOR
#include <sanitizer/tsan_interface.h>
inline void zanHandOverReceived(void* handed)
{
    __tsan_acquire(handed);
}
#else
inline void zanHandOverReceived(void*) {}
#endif
