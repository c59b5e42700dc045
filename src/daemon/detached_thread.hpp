#pragma once
// Starts a detached thread; a thread that cannot be started is an unrecoverable state.

#include <system_error>
#include <thread>
#include <utility>

#include "base/diag.hpp"

namespace orv::daemon {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    base::fatal("failed to spawn thread");
  }
}

}  // namespace orv::daemon
