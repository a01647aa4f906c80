// SPDX-License-Identifier: MIT
#pragma once

// What the library does its own way where the Linux-only code is built (ZANBASE_LINUX_CODE,
// set at configure time: on Linux unless ZANBASE_PORTABLE_FALLBACKS asks for the fallbacks).

// A thread-local variable read on every call of a hot path. On Linux a plain __thread variable
// in the initial-exec model: a fixed offset from the thread pointer, where the default model
// of a shared library calls into the dynamic linker on every read (and a thread_local read from
// another file calls its initialisation wrapper). Each such variable takes a few bytes of the
// static TLS block, which a library loaded after the program's start shares with all others.
// Elsewhere a standard thread_local. Only for constant-initialised variables.
#if defined(ZANBASE_LINUX_CODE)
#define ZAN_HOT_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) __thread
#else
#define ZAN_HOT_THREAD_LOCAL thread_local
#endif
