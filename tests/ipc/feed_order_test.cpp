#include "ipc/feed_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ipc {
namespace {

OutFrame frame(char c) { return OutFrame{base::Bytes(3, static_cast<std::uint8_t>(c)), 0, {}}; }

std::string fills(const std::vector<OutFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += static_cast<char>(f.frame.front());
  return out;
}

// Places and frames keep the order they came in: closing the first place frees the frames up to
// the next place, closing a later one first lets what follows it keep its place behind the first,
// and closing a place twice does nothing.
TEST(FeedOrder, FramesWaitForThePlacesBeforeThem) {
  FeedOrder order;
  EXPECT_FALSE(order.holding());
  const auto first = order.open();
  order.hold(frame('a'));
  const auto second = order.open();
  order.hold(frame('b'));
  order.hold(frame('c'));
  const auto third = order.open();
  order.hold(frame('d'));
  EXPECT_TRUE(order.first(first));
  EXPECT_FALSE(order.first(second));
  EXPECT_EQ(order.held_bytes(), 12u);

  // The second place gives up first: b and c stay behind the first place.
  FeedOrder::Released released = order.close(second);
  EXPECT_TRUE(released.frames.empty());
  EXPECT_FALSE(released.next_first);
  released = order.close(first);
  EXPECT_EQ(fills(released.frames), "abc");
  EXPECT_TRUE(released.next_first);
  EXPECT_TRUE(order.first(third));
  EXPECT_TRUE(order.close(first).frames.empty());
  released = order.close(third);
  EXPECT_EQ(fills(released.frames), "d");
  EXPECT_FALSE(released.next_first);
  EXPECT_FALSE(order.holding());
  EXPECT_EQ(order.held_bytes(), 0u);
}

TEST(FeedOrder, ClearDropsEverything) {
  FeedOrder order;
  const auto place = order.open();
  order.hold(frame('a'));
  order.clear();
  EXPECT_FALSE(order.holding());
  EXPECT_EQ(order.held_bytes(), 0u);
  EXPECT_TRUE(order.close(place).frames.empty());
}

}  // namespace
}  // namespace orv::ipc
