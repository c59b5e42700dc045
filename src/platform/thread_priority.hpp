#pragma once
// The CPU share of the calling thread. Threads that move bulk data (a session's output) yield
// to those that answer commands: on a machine whose every core is busy, a command's reply then
// waits for a few bulk threads' time slices at most instead of a round of all of them.

#include "base/result.hpp"

namespace orv::platform {

// How far below the others a thread that moves bulk data runs: at nice 5 it gets about a third
// of a default thread's share of a contended CPU, still enough to keep a terminal's pace.
inline constexpr int BULK_THREAD_NICE = 5;

// Raises the calling thread's nice value by `steps` (0 to 19), only this thread's (on Linux the
// nice value belongs to each thread). Threads it starts later inherit the new value. It cannot
// be undone without privilege; a failure leaves the priority as it was.
base::Status lower_thread_priority(int steps);

// The calling thread's nice value.
base::Result<int> thread_nice();

}  // namespace orv::platform
