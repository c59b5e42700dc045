#pragma once
// How a test sees threads end: it waits, up to a deadline, for the process's thread count to
// come back down, since a joined thread leaves the kernel's list a moment after its last step.
//
//   const std::size_t before = testsupport::thread_count_baseline();
//   ... start and drop what starts threads ...
//   EXPECT_TRUE(testsupport::wait_for_threads_at_most(before, 20s)) << platform::process_thread_count();

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

#include "platform/thread_count.hpp"

namespace orv::testsupport {

// The thread count a test comes back to. ThreadSanitizer starts a thread of its own at the
// process's first thread start and keeps it: one thread is started and joined first, so that a
// test measuring before it starts any would not count the sanitizer's against itself.
inline std::size_t thread_count_baseline() {
  std::thread([] {}).join();
  return platform::process_thread_count();
}

// Waits until the process runs at most `limit` threads; the time it took, or none.
inline std::optional<std::chrono::steady_clock::duration> wait_for_threads_at_most(
    std::size_t limit, std::chrono::steady_clock::duration deadline) {
  const auto start = std::chrono::steady_clock::now();
  while (platform::process_thread_count() > limit) {
    if (std::chrono::steady_clock::now() - start > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::steady_clock::now() - start;
}

}  // namespace orv::testsupport
