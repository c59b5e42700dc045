#pragma once
// How a test waits for what another thread, process or peer must do: it polls a condition until
// a deadline, never sleeps a fixed time and hopes. The default deadline holds for a sanitizer
// build on a machine whose every core is busy; it only costs time when the test fails.

#include <chrono>
#include <thread>

namespace orv::testsupport {

// How long a test waits for a peer (a thread, a child process, a broker, a network host) to act.
inline constexpr std::chrono::milliseconds PEER_DEADLINE = std::chrono::seconds(60);

// True once `cond` holds, checking every `step` until `limit` has passed (then one last time).
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = PEER_DEADLINE,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace orv::testsupport
