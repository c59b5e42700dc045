#pragma once
// Starts a detached OS thread (base::spawn_detached starts a coroutine); a thread that cannot
// be started is an unrecoverable state.

#include <system_error>
#include <thread>
#include <utility>

#include "base/diag.hpp"

namespace orv::broker {

template <class F>
void start_detached_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    base::fatal("failed to spawn thread");
  }
}

}  // namespace orv::broker
