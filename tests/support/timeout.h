// SPDX-License-Identifier: MIT
#pragma once

// How long a test waits for something another thread or the event loop is expected to do
// (semaphores, thread waits, QTRY_*_WITH_TIMEOUT), in milliseconds. Generous, so a slow or
// loaded machine does not fail a test: a fault shows as a wrong result, not as time. (The
// race-detector build of a host, on two loaded cores, takes seconds to answer its first line.)
constexpr int TestTimeout = 30000;
