#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace orv::itest {

void fail(const std::string& message) { throw TestFailure(message); }

void run_on_own_thread(const std::function<void()>& body, std::chrono::seconds limit) {
  // The outcome lives in shared state so that a body abandoned by the watchdog never writes
  // into a dead stack frame.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto done = outcome->get_future();
  std::thread worker([body, outcome] {
    try {
      body();
      outcome->set_value({});
    } catch (const std::exception& error) {
      outcome->set_value(error.what()[0] ? error.what() : "test failed");
    } catch (...) {
      outcome->set_value("test failed with an unknown exception");
    }
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test did not finish within %llds: failing the run\n",
                 static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  worker.join();
  if (auto message = done.get(); !message.empty()) ADD_FAILURE() << message;
}

}  // namespace orv::itest
