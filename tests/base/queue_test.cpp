/*
 * Checks the two ends of a bounded queue: what a sender is told when the queue is full or closed,
 * and what a receiver is told when it is empty, closed or out of time. Items already queued are
 * still delivered after the senders have gone, and only then does the receiver see the close. The
 * last two tests use real threads, one for order under load and one for waking a sender that is
 * blocked for want of room.
 */
#include "base/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/thread_wait.hpp"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferAcceptsUntilFullThenClosed) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(tx.offer(1), OfferResult::Accepted);
  EXPECT_EQ(tx.offer(2), OfferResult::Accepted);
  EXPECT_EQ(tx.offer(3), OfferResult::Full);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.receive(), 1);
  // The refused 3 goes in now because receiving 1 freed a place.
  EXPECT_EQ(tx.offer(3), OfferResult::Accepted);
  rx.close();
  EXPECT_EQ(tx.offer(4), OfferResult::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, RefusedValueIsKept) {
  auto [tx, rx] = make_bounded_queue<std::string>(1);
  std::string a = "a", b = "b";
  EXPECT_EQ(tx.offer(std::move(a)), OfferResult::Accepted);
  EXPECT_EQ(tx.offer(std::move(b)), OfferResult::Full);
  // Reading b after std::move is deliberate: a refused offer must leave the value with the caller,
  // so that it can be tried again.
  EXPECT_EQ(b, "b");
}

TEST(BoundedQueue, LastSenderClosesAfterDrain) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  {
    // The copy is a second sender. Its end must not close the queue while tx is alive; only the
    // last sender's end does.
    auto copy = tx;
    EXPECT_EQ(copy.offer(1), OfferResult::Accepted);
  }
  EXPECT_EQ(tx.offer(2), OfferResult::Accepted);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
  int out = 0;
  EXPECT_EQ(rx.receive_for(10ms, out), ReceiveStatus::Closed);
}

TEST(BoundedQueue, ReceiveWithDeadline) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  int out = 0;
  EXPECT_EQ(rx.receive_for(5ms, out), ReceiveStatus::TimedOut);
  // An empty but open queue gives TimedOut here too, although this call does not wait, so the
  // caller can tell it from Closed.
  EXPECT_EQ(rx.try_receive(out), ReceiveStatus::TimedOut);
  tx.offer(7);
  EXPECT_EQ(rx.receive_for(5ms, out), ReceiveStatus::Item);
  EXPECT_EQ(out, 7);
  tx.close();
  EXPECT_EQ(rx.try_receive(out), ReceiveStatus::Closed);
  EXPECT_EQ(tx.offer(1), OfferResult::Closed);
}

TEST(BoundedQueue, ThreadsHandOverEverythingInOrder) {
  auto [tx, rx] = make_bounded_queue<int>(8);
  constexpr int COUNT = 10000;
  // The thread owns the only sender. Once the lambda is destroyed the queue closes, and that ends
  // the receiving loop below before its deadline.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  int out = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rx.receive_until(deadline, out) == ReceiveStatus::Item) got.push_back(out);
  // The join comes after the loop because the queue holds 8 items: the producer needs the receiver
  // to keep draining it before it can finish.
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, BlockedSenderWakesWhenReceiverLeaves) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  ASSERT_EQ(tx.offer(1), OfferResult::Accepted);
  // Taken on this thread, which is the one that blocks in send below.
  const pid_t sender = testsupport::current_tid();
  // The receiver leaves once the sender waits for room.
  std::thread closer([rx = std::move(rx), sender]() mutable {
    // Closing only once the sender sleeps in a futex call makes sure the test covers waking a
    // blocked sender, not a send to a queue already closed.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::sleeps_in(sender, {SYS_futex}); }));
    rx.close();
  });
  EXPECT_FALSE(tx.send(2));
  closer.join();
}

}  // namespace
}  // namespace orv::base
