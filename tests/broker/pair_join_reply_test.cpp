/*
 * Feeds one success text and four errors through pair_join_reply and checks that failure_class
 * alone separates the kinds of failure, while a success leaves it unset.
 */
#include "broker/pair_join_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::broker {
namespace {

TEST(PairJoinReplyMapping, SuccessAndFailures) {
  ipc::PairJoinReply ok = pair_join_reply(std::string("joined subnet 'lab'"));
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.failure_class);
  EXPECT_FALSE(ok.retry_after_secs);
  EXPECT_EQ(ok.detail, "joined subnet 'lab'");

  // The wait shows up twice, as the number 9 in retry_after_secs and as "9s" inside detail, so
  // both must change together.
  ipc::PairJoinReply limited = pair_join_reply(net::pairing::join_refused(9));
  EXPECT_FALSE(limited.ok);
  EXPECT_EQ(limited.failure_class, "rate-limited");
  EXPECT_EQ(limited.retry_after_secs, 9u);
  EXPECT_EQ(limited.detail, "rate-limited — retry in 9s");

  // With no known wait the class is still rate-limited, so that class does not guarantee a retry
  // time.
  ipc::PairJoinReply busy = pair_join_reply(net::pairing::join_refused(std::nullopt));
  EXPECT_EQ(busy.failure_class, "rate-limited");
  EXPECT_FALSE(busy.retry_after_secs);

  ipc::PairJoinReply wrong = pair_join_reply(net::pairing::join_wrong_code());
  EXPECT_EQ(wrong.failure_class, "wrong-code");
  EXPECT_FALSE(wrong.retry_after_secs);

  // An error outside the pairing refusals keeps its message unchanged as detail.
  ipc::PairJoinReply other = pair_join_reply(base::other_error("boom"));
  EXPECT_EQ(other.failure_class, "other");
  EXPECT_EQ(other.detail, "boom");
}

}  // namespace
}  // namespace orv::broker
