/*
 * Checks that the nice value is read and lowered per thread. The changes are made on short-lived
 * threads, because a thread without privileges usually cannot raise its priority again and the
 * test runner must keep its own.
 */
#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orv::platform {
namespace {

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  auto before = thread_nice();
  ASSERT_TRUE(before.ok()) << before.error().message;
  std::optional<int> lowered, inherited;
  std::thread([&] {
    ASSERT_TRUE(lower_thread_priority(3).ok());
    if (auto nice = thread_nice(); nice.ok()) lowered = *nice;
    // A new thread starts with the nice value of the thread that creates it.
    std::thread([&] {
      if (auto nice = thread_nice(); nice.ok()) inherited = *nice;
    }).join();
  }).join();
  // 19 is the highest nice value: starting from 0 gives 3, starting from 18 gives 19 and not 21.
  EXPECT_EQ(lowered, std::min(*before + 3, 19));
  EXPECT_EQ(inherited, lowered);
  auto after = thread_nice();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
}

TEST(ThreadPriority, StepsOutsideTheNiceRangeAreRefused) {
  // -1 would raise the priority, and 20 is more than the highest nice value.
  for (int steps : {-1, 20}) {
    std::thread([steps] {
      auto status = lower_thread_priority(steps);
      ASSERT_FALSE(status.ok()) << steps;
      EXPECT_EQ(status.error().kind, base::ErrorKind::InvalidInput);
    }).join();
  }
}

}  // namespace
}  // namespace orv::platform
