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

// One line for both kinds: small requests that asked after a large one still waiting go ahead of
// it only within the small share, so the room the earlier holders give back reaches it.
TEST(FrameBudget, SmallRequestsGoAheadOfAWaitingLargeOneOnlyWithinTheShare) {
  FrameBudget budget(10, 2);
  std::optional<FrameBudget::Grant> first = budget.reserve_small(5);
  std::optional<FrameBudget::Grant> second = budget.reserve_small(5);
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::optional<FrameBudget::Grant> large;
  std::thread large_waiter([&] { large = budget.reserve(4); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));

  // The small requests already hold more than the share: a later one waits, room or not.
  first.reset();
  EXPECT_EQ(budget.held(), 5u);
  EXPECT_FALSE(budget.reserve_small(1, std::chrono::steady_clock::now() + 20ms).has_value())
      << "a small request went ahead of the waiting large one beyond the share";
  EXPECT_EQ(budget.held(), 5u);

  second.reset();
  large_waiter.join();
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(budget.held(), 4u);
  auto beside = budget.reserve_small(6, std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(beside.has_value());

  // Behind a waiting large request the share is open to small ones, but no more of the budget.
  beside.reset();
  large.reset();
  auto held = budget.reserve(6);
  ASSERT_TRUE(held.has_value());
  std::thread again([&] { large = budget.reserve(3); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));
  auto within = budget.reserve_small(2, std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(within.has_value());
  EXPECT_FALSE(budget.reserve_small(1, std::chrono::steady_clock::now() + 20ms).has_value())
      << "a small request went beyond the share ahead of the waiting large one";
  held.reset();
  again.join();
  EXPECT_TRUE(large.has_value());
  EXPECT_EQ(budget.held(), 5u);
}

// A request larger than the room large ones may use waits for the whole budget, and small ones
// that asked after it wait for it rather than keep the budget from ever being empty.
TEST(FrameBudget, SmallRequestsDoNotKeepAnOversizedOneWaiting) {
  FrameBudget budget(10, 2);
  std::optional<FrameBudget::Grant> small = budget.reserve_small(1);
  ASSERT_TRUE(small.has_value());
  std::optional<FrameBudget::Grant> huge;
  std::thread huge_waiter([&] { huge = budget.reserve(25); });
  ASSERT_TRUE(testsupport::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(budget.reserve_small(1, std::chrono::steady_clock::now() + 20ms).has_value());
  small.reset();
  huge_waiter.join();
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(budget.held(), 25u);
}

}  // namespace
}  // namespace orv::ipc
