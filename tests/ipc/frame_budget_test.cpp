#include "ipc/frame_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/eventually.hpp"

namespace orv::ipc {
namespace {

using namespace std::chrono_literals;

TEST(FrameBudget, GrantsWhatFitsAndTakesItBackWithTheGrant) {
  FrameBudget budget(10);
  {
    auto six = budget.reserve(6);
    ASSERT_TRUE(six.has_value());
    auto four = budget.reserve(4);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(budget.held(), 10u);
    FrameBudget::Grant moved = std::move(*four);
    four->reset();  // a moved-from grant holds nothing
    EXPECT_EQ(budget.held(), 10u);
  }
  EXPECT_EQ(budget.held(), 0u);
  // Larger than the whole budget: granted once nothing else is held.
  auto huge = budget.reserve(25, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(budget.held(), 25u);
}

// Requests are served in the order they came: a small one that would fit waits behind a large
// one that does not, and a request whose deadline passed lets the next one go first.
TEST(FrameBudget, WaitersAreServedInOrderAndADeadlineLetsTheNextGo) {
  FrameBudget budget(10);
  std::optional<FrameBudget::Grant> first = budget.reserve(6);
  ASSERT_TRUE(first.has_value());
  std::optional<FrameBudget::Grant> large, small;
  std::thread large_waiter([&] { large = budget.reserve(6); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));
  std::thread small_waiter([&] { small = budget.reserve(2); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 2; }));
  // Behind both, one that gives up: its deadline passes while it waits.
  EXPECT_FALSE(budget.reserve(1, std::chrono::steady_clock::now() + 20ms).has_value());
  EXPECT_EQ(budget.waiting(), 2u);
  // The small request would fit beside the first, yet waits behind the large one.
  EXPECT_EQ(budget.held(), 6u) << "the small request went ahead of the large one";

  first.reset();
  large_waiter.join();
  small_waiter.join();
  EXPECT_TRUE(large.has_value() && small.has_value());
  EXPECT_EQ(budget.held(), 8u);

  // A waiter at the front that gives up lets the one behind it in.
  std::optional<FrameBudget::Grant> front_gave_up;
  std::thread front_waiter([&] { front_gave_up = budget.reserve(5, std::chrono::steady_clock::now() + 1s); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));
  std::optional<FrameBudget::Grant> behind;
  std::thread behind_waiter([&] { behind = budget.reserve(1); });
  front_waiter.join();
  behind_waiter.join();
  EXPECT_FALSE(front_gave_up.has_value());
  ASSERT_TRUE(behind.has_value());
  EXPECT_EQ(budget.held(), 9u);
}

// Large requests leave the small share to small ones, which queue apart: a small request is
// granted while a large one waits, and may take room the large ones left as well.
TEST(FrameBudget, LargeRequestsLeaveTheSmallShareAndSmallOnesDoNotWaitBehindThem) {
  FrameBudget budget(10, 4);
  std::optional<FrameBudget::Grant> large = budget.reserve(6);
  ASSERT_TRUE(large.has_value());
  std::optional<FrameBudget::Grant> waiting_large;
  std::thread large_waiter([&] { waiting_large = budget.reserve(1); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(budget.held(), 6u) << "a large request took the small share";

  auto small = budget.reserve_small(3, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(small.has_value());
  auto more_small = budget.reserve_small(1, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(more_small.has_value());
  EXPECT_EQ(budget.held(), 10u);
  // The whole budget is held: a small request waits as well, until its deadline.
  EXPECT_FALSE(budget.reserve_small(1, std::chrono::steady_clock::now() + 20ms).has_value());

  large.reset();
  large_waiter.join();
  ASSERT_TRUE(waiting_large.has_value());
  EXPECT_EQ(budget.held(), 5u);
  // Small requests may use what the large ones leave.
  auto beside = budget.reserve_small(5, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(budget.held(), 10u);
}

}  // namespace
}  // namespace orv::ipc
