#pragma once
// Waiting in poll for a descriptor to become readable or writable, with a bound, or beside a
// wake event that another thread raises to end the wait at once.

#include <chrono>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace orv::platform {

enum class Readiness { Readable, Writable };

// How a bounded wait ended. An error or hang-up on the descriptor counts as ready: the next
// read or write reports it.
enum class WaitEnd { Ready, TimedOut, Interrupted };

// Waits at most `timeout` (a negative one: without bound); a failed poll is the OS error.
base::Result<WaitEnd> wait_for(int fd, Readiness what, std::chrono::milliseconds timeout);

// True when the peer of a socket ended its side or the connection broke; bytes it sent before
// may still be waiting to be read.
bool peer_ended(int fd);

// A descriptor that turns readable, for good, once raised (an eventfd). Invalid when the
// system had none to give.
Fd make_wake_event();
void raise_wake_event(const Fd& event);

// One wait until `fd` is ready or `wake` is raised: true when `fd` is ready or the poll failed
// (left to the next read or write to report), false when woken or interrupted. Without a wake
// event it gives up after 100 ms, so the caller can look at its own flag.
bool wait_unless_woken(int fd, Readiness what, const Fd& wake);

}  // namespace orv::platform
