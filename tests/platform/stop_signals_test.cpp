#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace orv::platform {
namespace {

// A signal sent to a thread that blocks it stays pending until the wait takes it, so one that
// arrives before the program reaches its wait is not lost.
TEST(StopSignals, AWaitTakesASignalSentBeforeIt) {
  for (const int signo : {SIGTERM, SIGINT}) {
    std::thread waiter([signo] {
      block_stop_signals();
      ASSERT_EQ(::pthread_kill(::pthread_self(), signo), 0);
      EXPECT_EQ(wait_stop_signal(), signo);
    });
    waiter.join();
  }
}

TEST(StopSignals, ThreadsStartedAfterTheBlockInheritIt) {
  std::thread owner([] {
    block_stop_signals();
    std::thread child([] {
      sigset_t mask;
      ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
      EXPECT_TRUE(sigismember(&mask, SIGTERM));
      EXPECT_TRUE(sigismember(&mask, SIGINT));
    });
    child.join();
  });
  owner.join();
}

TEST(StopSignalsDeathTest, TheProcessEndsByTheSignalItWasAskedToStopWith) {
  for (const int signo : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          block_stop_signals();
          exit_by_signal(signo);
        },
        testing::KilledBySignal(signo), "");
  }
}

}  // namespace
}  // namespace orv::platform
