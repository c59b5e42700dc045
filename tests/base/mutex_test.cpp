/*
 * Checks that a thread may take ranked mutexes only in strictly rising order, and that breaking
 * the order aborts with a message naming both locks. The failing cases are death tests, so the
 * abort happens in a child process and its standard error is matched against a pattern. The
 * fixture skips the tests when the build leaves the check out. Other cases cover mutexes without a
 * rank, unlocking and relocking in a scope, condition variable waits and separate threads.
 */
#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "base/lock_rank.hpp"

namespace orv::base {
namespace {

constexpr LockRank OUTER{10, "outer"};
constexpr LockRank MIDDLE{20, "middle"};
constexpr LockRank INNER{30, "inner"};

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which matters because without the check
    // the death tests would have nothing to die of.
    if (!LOCK_RANKS_CHECKED) GTEST_SKIP() << "this build does not check the lock order";
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LockRankTest, RisingRanksPassAndMayBeLetGoInAnyOrder) {
  Mutex outer(OUTER), middle(MIDDLE), inner(INNER);
  outer.lock();
  middle.lock();
  // Outer goes first although it was taken first. Middle stays held, so inner (30) is still
  // compared with 20.
  outer.unlock();
  inner.lock();
  middle.unlock();
  inner.unlock();
  // Nothing is held now: the lowest rank may be taken again.
  MutexLock again(outer);
}

// Takes mutexes of the given ranks in turn, each held until the end.
void take_in_turn(std::initializer_list<LockRank> ranks) {
  // Declared before the locks so that the mutexes are destroyed after them. The pointers keep each
  // mutex at a fixed address while the vector grows, and the locks are popped from the back to
  // release in reverse order.
  std::vector<std::unique_ptr<Mutex>> mutexes;
  std::vector<std::unique_ptr<MutexLock>> locks;
  for (const LockRank& rank : ranks) {
    mutexes.push_back(std::make_unique<Mutex>(rank));
    locks.push_back(std::make_unique<MutexLock>(*mutexes.back()));
  }
  while (!locks.empty()) locks.pop_back();
}

TEST_F(LockRankTest, LowerRankWhileHoldingHigherAbortsNamingBoth) {
  // The rising order runs here first, outside the death test, to show that the helper itself does
  // not abort.
  take_in_turn({OUTER, INNER});
  EXPECT_DEATH(take_in_turn({INNER, OUTER}),
               "FATAL: lock order: taking \"outer\" \\(rank 10\\) while holding \"inner\" \\(rank 30\\)");
}

// With 10 and 30 held, taking 20 would be fine against the first but not the second, so the
// message must name 30.
TEST_F(LockRankTest, TheHighestHeldRankIsNamed) {
  EXPECT_DEATH(take_in_turn({OUTER, INNER, MIDDLE}),
               "taking \"middle\" \\(rank 20\\) while holding \"inner\" \\(rank 30\\)");
}

// Ranks must rise strictly, so one thread cannot hold two sessions at once.
TEST_F(LockRankTest, EqualRankAborts) {
  EXPECT_DEATH(take_in_turn({lock_rank::SESSION, lock_rank::SESSION}),
               "taking \"session\" \\(rank 20\\) while holding \"session\" \\(rank 20\\)");
}

TEST_F(LockRankTest, TheBrokersOrderIsCheckedByName) {
  take_in_turn(
      {lock_rank::SESSIONS_TABLE, lock_rank::SESSION, lock_rank::SUBSCRIBER_QUEUE, lock_rank::CONN_WRITER});
  EXPECT_DEATH(take_in_turn({lock_rank::SUBSCRIBER_QUEUE, lock_rank::SESSION}),
               "taking \"session\" \\(rank 20\\) while holding \"subscriber queue\" \\(rank 40\\)");
}

TEST_F(LockRankTest, UnrankedMutexesAreNotChecked) {
  Mutex outer(OUTER), inner(INNER), plain_a, plain_b;
  MutexLock a(plain_a);
  MutexLock held(inner);
  MutexLock b(plain_b);
  // With inner released, only unranked mutexes remain held, and they do not stand in the way of
  // outer at rank 10.
  held.unlock();
  MutexLock taken(outer);
}

TEST_F(LockRankTest, ScopedUnlockLetsTheRankGoAndLockTakesItBack) {
  Mutex outer(OUTER), inner(INNER);
  MutexLock held(inner);
  held.unlock();
  { MutexLock taken(outer); }
  held.lock();
  EXPECT_DEATH({ MutexLock taken(outer); }, "taking \"outer\" \\(rank 10\\) while holding \"inner\"");
}

// A condition variable's wait gives the mutex up without Mutex::unlock; the waiting thread keeps
// its note, so after the wait it still counts as holding the mutex, and one unlock lets it go.
void wait_then_take(Mutex& inner, Mutex& outer, bool let_go_first) {
  std::condition_variable woken;
  bool flag = false;
  // The flag is written and read under inner. If this thread gets there first, the waiter sees the
  // flag set and skips the wait, so an early notification loses nothing.
  std::thread waker([&] {
    MutexLock lock(inner);
    flag = true;
    woken.notify_one();
  });
  {
    MutexLock lock(inner);
    while (!flag) woken.wait(lock.native());
    // With true, nothing is held when outer is taken. With false, rank 30 still counts after the
    // wait and taking rank 10 aborts.
    if (let_go_first) lock.unlock();
    MutexLock taken(outer);
  }
  waker.join();
}

TEST_F(LockRankTest, ConditionWaitKeepsTheRankHeld) {
  Mutex outer(OUTER), inner(INNER);
  wait_then_take(inner, outer, true);
  EXPECT_DEATH(wait_then_take(inner, outer, false),
               "taking \"outer\" \\(rank 10\\) while holding \"inner\" \\(rank 30\\)");
}

TEST_F(LockRankTest, EachThreadChecksOnlyWhatItHolds) {
  Mutex outer(OUTER), inner(INNER);
  MutexLock held(inner);
  // Rank 10 is taken while rank 30 is held, but by another thread, so the two are not compared.
  std::thread other([&] { MutexLock taken(outer); });
  other.join();
}

TEST_F(LockRankTest, TheWrittenOrderRises) {
  const LockRank order[] = {
      lock_rank::SESSIONS_TABLE,   lock_rank::SESSION,        lock_rank::CONN_WRITER_FEEDS,
      lock_rank::SUBSCRIBER_QUEUE, lock_rank::OUTPUT_RING,    lock_rank::CONN_WRITER_ROOM_HOOKS,
      lock_rank::CONN_WRITER,      lock_rank::TERMINAL_INPUT, lock_rank::TERMINAL_WRITE};
  // Compares neighbours only, which is enough to prove that the whole list rises; equal levels
  // fail as well.
  for (std::size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(order[i - 1].level, order[i].level) << order[i].name;
}

}  // namespace
}  // namespace orv::base
