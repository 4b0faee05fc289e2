#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace connections {

// What a connection thread reserves for its stack. The deepest a connection thread went,
// measured (x86-64) through every route of the tests, TLS handshakes with P-256 and RSA keys,
// 256 MiB answers and 48 MiB uploads among them, was 24 KiB; the state reader walks nesting
// without recursion. 256 KiB leaves a tenfold margin and lets the 32-bit Windows program hold
// thousands of connections in its address space.
inline constexpr std::size_t ConnectionStackBytes = 256 << 10;

// How many connection threads may live at once; past it a new connection waits in the listen
// queue, as when no thread can be made. The system's own limits count too.
extern const std::size_t MaxConnectionThreads;

// How many connections may wait in the listen queue, for a thread among others.
extern const int ListenBacklog;

// Runs work on a new detached thread with a stack of ConnectionStackBytes. When the system
// cannot make the thread, nothing runs and the error says why.
std::error_code startThread(std::function<void()> work);

}  // namespace connections
