#include "ipc/socket_pacer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <numeric>
#include <vector>

#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::ipc {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t WRITE = SocketPacer::SOCKET_WRITE_BYTES;

std::deque<OutFrame> batch_of(const std::vector<std::size_t>& sizes, std::size_t first_offset = 0) {
  std::deque<OutFrame> batch;
  for (std::size_t size : sizes) batch.push_back(OutFrame{base::Bytes(size, 'x'), 0, {}});
  if (!batch.empty()) batch.front().offset = first_offset;
  return batch;
}

std::size_t total(const std::vector<base::ByteView>& parts) {
  return std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                         [](std::size_t sum, base::ByteView part) { return sum + part.size(); });
}

// What one step hands the socket, for batches and pieces near the edges: the whole batch when it
// ends within the piece, else whole socket writes only (a short write would cost the socket a
// whole write's room), unless not even one whole write fits.
TEST(SocketPacer, StepPartsAreWholeWritesUnlessTheBatchEndsWithinThePiece) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t offset;
    std::size_t piece;
    std::size_t want;
  };
  const Case cases[] = {
      {"a short batch goes whole", {100, 200}, 0, 4 * WRITE, 300},
      {"a batch of exactly the piece", {WRITE, WRITE}, 0, 2 * WRITE, 2 * WRITE},
      {"a longer batch is cut to whole writes",
       {WRITE + 10, WRITE + 10, WRITE + 10},
       0,
       2 * WRITE + 100,
       2 * WRITE},
      {"a piece of one write over a longer frame", {10 * WRITE}, 0, WRITE, WRITE},
      {"the written part of the first frame is left out", {3 * WRITE}, WRITE + 1, 4 * WRITE, 2 * WRITE - 1},
      {"less than one write beyond what is written goes as it is", {WRITE}, 100, WRITE, WRITE - 100},
      {"cut frames of many parts", {1000, 1000, 1000, 1000, 1000}, 0, WRITE, WRITE},
      {"nothing to write", {}, 0, WRITE, 0},
  };
  std::vector<base::ByteView> parts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batch = batch_of(c.sizes, c.offset);
    SocketPacer::step_parts(batch, c.piece, parts);
    EXPECT_EQ(total(parts), c.want);
    EXPECT_LE(parts.size(), batch.size());
    if (!batch.empty() && !parts.empty()) {
      EXPECT_EQ(parts.front().data(), batch.front().frame.data() + batch.front().offset);
    }
  }
}

// Bytes the socket took leave the batch frame by frame; each frame's hook runs once its last
// byte went, in order, and a frame written in part stays at the front with its offset.
TEST(SocketPacer, CountWrittenRunsTheHooksOfWholeFramesInOrder) {
  std::vector<int> ran;
  std::deque<OutFrame> batch;
  for (int i = 0; i < 3; ++i)
    batch.push_back(OutFrame{base::Bytes(100, 'x'), 0, [&ran, i] { ran.push_back(i); }});
  SocketPacer::count_written(batch, 150);
  EXPECT_EQ(ran, std::vector<int>{0});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.front().offset, 50u);
  SocketPacer::count_written(batch, 150);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(batch.empty());
}

// A batch takes frames off the writer's queue up to its bounds, at least one however large.
TEST(SocketPacer, TakeStopsAtTheBatchBounds) {
  auto [near, far] = testsupport::socket_pair();
  platform::LocalStream socket(std::move(near));
  SocketPacer pacer(socket, 1s);
  std::deque<OutFrame> queue;
  EXPECT_FALSE(pacer.take(queue));
  for (std::size_t i = 0; i < SocketPacer::BATCH_FRAMES + 10; ++i)
    queue.push_back(OutFrame{base::Bytes(10, 'x'), 0, {}});
  ASSERT_TRUE(pacer.take(queue));
  EXPECT_EQ(pacer.batch().size(), SocketPacer::BATCH_FRAMES);
  EXPECT_EQ(queue.size(), 10u);

  SocketPacer large(socket, 1s);
  std::deque<OutFrame> big;
  for (int i = 0; i < 3; ++i) big.push_back(OutFrame{base::Bytes(SocketPacer::BATCH_BYTES, 'y'), 0, {}});
  ASSERT_TRUE(large.take(big));
  EXPECT_EQ(large.batch().size(), 1u) << "one frame fills the batch's bytes";
}

// Against a peer that reads all: steps write the batch out, tell each byte the socket took, and
// the piece grows while whole batches go without a wait, up to its most.
TEST(SocketPacer, StepsWriteEverythingToAPeerThatReadsAndThePieceGrows) {
  auto [near, far] = testsupport::socket_pair();
  platform::LocalStream socket(std::move(near));
  SocketPacer pacer(socket, 10s);
  std::size_t credited = 0;
  std::size_t received = 0;
  const SocketPacer::Credit credit = [&](std::size_t n, bool) {
    credited += n;
    return true;
  };
  std::uint8_t buf[65536];
  for (int round = 0; round < 12; ++round) {
    std::deque<OutFrame> queue;
    queue.push_back(OutFrame{base::Bytes(8 * 1024, 'z'), 0, {}});
    ASSERT_TRUE(pacer.take(queue));
    while (!pacer.empty()) {
      ASSERT_TRUE(pacer.step(credit));
      for (ssize_t n; (n = ::recv(far.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        received += static_cast<std::size_t>(n);
    }
  }
  for (ssize_t n; (n = ::recv(far.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    received += static_cast<std::size_t>(n);
  EXPECT_EQ(credited, 12u * 8 * 1024);
  EXPECT_EQ(received, credited);
  EXPECT_EQ(pacer.piece(), SocketPacer::MAX_WRITE_PIECE);
}

// Against a peer that reads nothing: a step that got bytes in returns once the socket is full,
// so the room goes to the feeds; the next, which gets none in, gives up at the write bound; and
// the piece shrinks to what the socket took between two looks.
TEST(SocketPacer, AStepReturnsOnceTheSocketIsFullAndFailsAtTheWriteBound) {
  auto [near, far] = testsupport::socket_pair();
  platform::LocalStream socket(std::move(near));
  SocketPacer pacer(socket, 300ms);
  std::deque<OutFrame> queue;
  queue.push_back(OutFrame{base::Bytes(64u << 20, 'z'), 0, {}});
  ASSERT_TRUE(pacer.take(queue));
  std::size_t credited = 0;
  const SocketPacer::Credit credit = [&](std::size_t n, bool) {
    credited += n;
    return true;
  };
  ASSERT_TRUE(pacer.step(credit));
  EXPECT_GT(credited, 0u);
  EXPECT_FALSE(pacer.empty());
  const std::size_t before = credited;
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !pacer.step(credit);
  EXPECT_TRUE(failed) << "a peer that reads nothing never missed the bound";
  EXPECT_LE(credited - before, 1u << 20) << "a socket nobody reads took more";
  EXPECT_GE(pacer.piece(), SocketPacer::MIN_WRITE_PIECE);
  EXPECT_EQ(pacer.piece() % WRITE, 0u);
}

// A credit that says no (the writer broke) ends the step as a failure.
TEST(SocketPacer, ACreditThatRefusesEndsTheStep) {
  auto [near, far] = testsupport::socket_pair();
  platform::LocalStream socket(std::move(near));
  SocketPacer pacer(socket, 10s);
  std::deque<OutFrame> queue;
  queue.push_back(OutFrame{base::Bytes(100, 'z'), 0, {}});
  ASSERT_TRUE(pacer.take(queue));
  EXPECT_FALSE(pacer.step([](std::size_t, bool) { return false; }));
}

}  // namespace
}  // namespace orv::ipc
