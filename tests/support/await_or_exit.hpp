#pragma once
// How a test bounds a call it runs on a thread it owns: it waits for the call's future with a
// deadline. A call that never returns cannot be stopped from outside, and the thread's owner
// could never join it, so then the test program fails at once instead of hanging in the join.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace orv::testsupport {

template <class T>
void await_or_exit(std::future<T>& future, std::chrono::milliseconds limit, const char* what) {
  if (future.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not return within %lld ms: failing the run\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace orv::testsupport
