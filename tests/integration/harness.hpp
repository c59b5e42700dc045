#pragma once
// The test program's harness around GoogleTest: each test body runs on a thread of its own,
// fixtures fail a test by throwing TestFailure, and a watchdog turns a hang into a failure.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace orv::itest {

struct TestFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fails the calling test with `message`.
[[noreturn]] void fail(const std::string& message);

// Runs `body` on a new thread and reports its failure (a TestFailure or any other exception)
// as a failure of the current GoogleTest test. A body still running after `limit` fails the
// test and ends the process, since a hung thread cannot be stopped from outside.
void run_on_own_thread(const std::function<void()>& body,
                       std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace orv::itest
