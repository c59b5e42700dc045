/*
 * Sorts accept errors into shortages and others, and sleeps the calling thread through a shortage;
 * the state has no lock, so one thread should own each AcceptBackoff.
 */
#include "broker/accept_backoff.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "base/diag.hpp"

namespace orv::broker {

bool is_accept_shortage(int os_error) {
  return os_error == EMFILE || os_error == ENFILE || os_error == ENOBUFS || os_error == ENOMEM;
}

void AcceptBackoff::pause(std::string_view what) {
  const auto now = Clock::now();
  // Tested before last_shortage_ is overwritten, or every shortage would look like part of a
  // running episode.
  if (!in_episode(now)) {
    base::diag_line("ACCEPT_PAUSED: ", std::string(what) + "; accepting again after pauses of up to " +
                                           std::to_string(LONGEST_PAUSE.count()) +
                                           " ms until connections end");
  }
  last_shortage_ = now;
  const auto wait = next_;
  // Successive waits are 10, 20, 40, 80, 160, 320 and then 500 ms, as 640 is capped.
  next_ = std::min(next_ * 2, LONGEST_PAUSE);
  std::this_thread::sleep_for(wait);
}

}  // namespace orv::broker
