#include "ipc/feed_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orv::ipc {
namespace {

// Feeds that always have more, pulled by a writer whose room takes one batch per pull: each pull
// goes on from the feed after the one asked last, so every feed gets its turn, whatever the
// order they were added in.
TEST(FeedSet, EachPullGoesOnFromTheFeedAfterTheLastAsked) {
  FeedSet feeds;
  std::vector<int> asked;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(feeds.add(
        [&asked, i](FeedBatch& out) {
          asked.push_back(i);
          out.frames = base::Bytes(8, 'x');
          return FeedStep::More;
        },
        [] { return true; }));
  const FeedSet::Queue one_batch = [](FeedBatch) { return false; };
  const FeedSet::Room room = [] { return std::size_t{8}; };
  for (int pull = 0; pull < 7; ++pull) {
    const FeedSet::Pulled pulled = feeds.pull(one_batch, room);
    EXPECT_TRUE(pulled.gave);
    EXPECT_TRUE(pulled.backlog);
  }
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
}

// With room for all, a pull asks each feed once per round until none gives; one taken back is
// skipped, one that finished is dropped, and the turn goes on past them.
TEST(FeedSet, RoundsSkipFeedsTakenBackOrFinished) {
  FeedSet feeds;
  std::vector<int> asked;
  auto left = std::make_shared<int>(2);
  const auto a = feeds.add(
      [&asked, left](FeedBatch& out) {
        asked.push_back(0);
        out.frames = base::Bytes(1, 'a');
        return --*left > 0 ? FeedStep::More : FeedStep::Idle;
      },
      [] { return true; });
  const auto b = feeds.add(
      [&asked](FeedBatch&) {
        asked.push_back(1);
        return FeedStep::More;
      },
      [] { return true; });
  const auto c = feeds.add(
      [&asked](FeedBatch& out) {
        asked.push_back(2);
        out.frames = base::Bytes(1, 'c');
        return FeedStep::Finished;
      },
      [] { return true; });
  ASSERT_TRUE(a && b && c);
  feeds.remove(*b);
  const FeedSet::Pulled pulled = feeds.pull([](FeedBatch) { return true; }, [] { return std::size_t{64}; });
  EXPECT_TRUE(pulled.gave);
  EXPECT_FALSE(pulled.backlog);
  EXPECT_EQ(asked, (std::vector<int>{0, 2, 0}));
  asked.clear();
  (void)feeds.pull([](FeedBatch) { return true; }, [] { return std::size_t{64}; });
  EXPECT_EQ(asked, (std::vector<int>{0})) << "a finished feed was asked again";
}

}  // namespace
}  // namespace orv::ipc
