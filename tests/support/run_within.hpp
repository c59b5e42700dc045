#pragma once
// How a test runs a call that might never return: on a thread of its own, waiting at most a
// bound for it (testsupport::await_or_exit). A call still running then fails the test program
// at once, as no test could join its thread.
//
//   testsupport::run_within(testsupport::PEER_DEADLINE, "dropping the translator",
//                           [&] { translator.reset(); });

#include <chrono>
#include <future>

#include "base/owned_thread.hpp"
#include "support/await_or_exit.hpp"

namespace orv::testsupport {

// Runs `body` on a thread of its own and waits at most `limit` for it; `what` names the call.
template <class F>
void run_within(std::chrono::milliseconds limit, const char* what, F body) {
  std::promise<void> done;
  auto finished = done.get_future();
  base::OwnedThread runner([&] {
    body();
    done.set_value();
  });
  await_or_exit(finished, limit, what);
}

}  // namespace orv::testsupport
