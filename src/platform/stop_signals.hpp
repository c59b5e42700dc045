#pragma once
// SIGTERM and SIGINT as a request to end in order. A program that serves blocks both in main
// before it starts any thread (every thread it starts inherits the mask, so no thread is ended
// by them mid-step), waits for one on the thread that owns its broker, lets the broker end
// (sessions killed, journal closed), then ends as that signal would have ended it, so the exit
// status still says which signal it was.
//
//   platform::block_stop_signals();
//   ServedBroker served(...);
//   const int signo = platform::wait_stop_signal();
//   served.stop();
//   platform::exit_by_signal(signo);

namespace orv::platform {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts later.
void block_stop_signals();

// Waits for SIGTERM or SIGINT, which block_stop_signals must have blocked, and returns its
// number. A signal sent before the call is not lost: it stays pending until taken here.
int wait_stop_signal();

// Ends the process with `signo`'s default action (which for SIGTERM and SIGINT is to end it),
// so its parent sees the signal as the cause. Runs no destructor of static objects.
[[noreturn]] void exit_by_signal(int signo);

}  // namespace orv::platform
