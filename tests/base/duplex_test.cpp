/*
 * Drives both ends of an in-memory pipe, where bytes given to one end's writer come out of the
 * other end's reader. The fixture holds the runtime, and each test makes a pipe on its executor
 * and blocks on a coroutine that uses it. All but the timeout test go through run(), so results
 * come in two layers: an empty optional means the deadline passed, and the inner result tells
 * whether the pipe calls succeeded. A read of zero bytes, or an empty chunk, is the end of a
 * direction.
 */
#include "base/duplex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "support/eventually.hpp"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT in SetUp keeps the test body from running, so the bodies use rt without checking
// it.
struct DuplexTest : ::testing::Test {
  void SetUp() override {
    auto r = Runtime::start("duplex-test", 2);
    ASSERT_TRUE(r.ok());
    rt = std::move(r).value();
  }
  // Every test body runs under a deadline so a stuck pipe fails instead of hanging.
  template <class T>
  std::optional<T> run(asio::awaitable<T> body) {
    // The optional is empty when the deadline won, which is why callers assert has_value() before
    // they look at the result.
    return rt->block_on(with_timeout<T>(testsupport::PEER_DEADLINE, std::move(body)));
  }
  // Destroyed with the fixture, after the test body's own pipe ends are gone.
  std::unique_ptr<Runtime> rt;
};

TEST_F(DuplexTest, BytesCrossBothWaysAndShutdownGivesEnd) {
  auto [a, b] = duplex_pipe(rt->executor());
  // The lambda is called on the spot and its coroutine reaches the captures through the lambda
  // object. That temporary lives to the end of this statement, and run() blocks until then.
  auto r = run([&]() -> asio::awaitable<Result<std::string>> {
    Bytes hello{'h', 'i'};
    ORV_CO_TRY(co_await a.writer.write_all(hello));
    std::uint8_t buf[16];
    ORV_CO_TRY_ASSIGN(auto n, co_await b.reader.read(buf));
    std::string got(buf, buf + n);
    Bytes back{'!'};
    ORV_CO_TRY(co_await b.writer.write_all(back));
    ORV_CO_TRY_ASSIGN(auto m, co_await a.reader.read(buf));
    got.append(buf, buf + m);
    ORV_CO_TRY(a.writer.shutdown());
    // Only a's writing side was shut down, and b sees it as a read of 0 bytes, not as an error.
    ORV_CO_TRY_ASSIGN(auto z, co_await b.reader.read(buf));
    if (z != 0) co_return other_error("expected end");
    co_return got;
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message;
  EXPECT_EQ(r->value(), "hi!");
}

TEST_F(DuplexTest, WriteWaitsForRoomAndEverythingArrivesInOrder) {
  auto [a, b] = duplex_pipe(rt->executor());
  // More than three times what the pipe holds, so write_all cannot finish until the other side
  // reads. Writing and then reading in one coroutine would wait until the deadline, hence the
  // separate writer task.
  Bytes big(DUPLEX_CAPACITY * 3 + 123);
  // The byte values wrap after 255, so lost or swapped pieces show up in the comparison.
  std::iota(big.begin(), big.end(), std::uint8_t{0});
  // Kept in a named variable because the spawned coroutine goes on using its captures after
  // spawn_task has returned.
  auto writer = [&]() -> asio::awaitable<void> {
    auto s = co_await a.writer.write_all(big);
    EXPECT_TRUE(s.ok());
    (void)a.writer.shutdown();
  };
  auto w = spawn_task(rt->executor(), writer(), "writer");
  auto r = run([&]() -> asio::awaitable<Result<Bytes>> {
    Bytes got;
    std::vector<std::uint8_t> buf(DUPLEX_CAPACITY);
    for (;;) {
      ORV_CO_TRY_ASSIGN(auto n, co_await b.reader.read(buf));
      // The loop ends only at the end of the stream, so it depends on the writer's shutdown.
      if (n == 0) break;
      if (n > DUPLEX_CAPACITY) co_return other_error("read beyond capacity");
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return got;
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value(), big);
}

// A direction lets go of its buffer once it has ended; bytes written before the end are still
// read first, in chunks of at most the asked size, and a write after the end fails.
TEST_F(DuplexTest, BytesWrittenBeforeShutdownAreReadInChunksThenTheEnd) {
  auto [a, b] = duplex_pipe(rt->executor());
  auto r = run([&]() -> asio::awaitable<Result<std::vector<Bytes>>> {
    Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ORV_CO_TRY(co_await a.writer.write_all(ten));
    ORV_CO_TRY(a.writer.shutdown());
    std::vector<Bytes> chunks;
    for (;;) {
      // Ten bytes asked for four at a time come as 4, 4 and 2: a short chunk is not the end, only
      // an empty one is.
      ORV_CO_TRY_ASSIGN(Bytes chunk, co_await b.reader.read_chunk(4));
      if (chunk.empty()) break;
      chunks.push_back(std::move(chunk));
    }
    // Success is the failure here. The error from the write is expected and dropped.
    if (auto after = co_await a.writer.write_all(ten); after.ok())
      co_return other_error("write after the end");
    co_return chunks;
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message;
  const std::vector<Bytes> expected{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}};
  EXPECT_EQ(r->value(), expected);
}

TEST_F(DuplexTest, WriteAfterReaderGoneFails) {
  auto [a, b] = duplex_pipe(rt->executor());
  // Assigning an empty reader destroys the old one, which is how an end goes away. Nothing has
  // been written yet, so the write below must fail even though its 3 bytes would fit.
  b.reader = PipeReader();
  Bytes data{1, 2, 3};
  auto r = run([&]() -> asio::awaitable<Status> { co_return co_await a.writer.write_all(data); }());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok());
}

// The write is meant to be waiting already when the reader goes: 4 of the 10 bytes fit, and the
// rest has no room. The waiter must be woken with an error, or run() would hit its deadline.
TEST_F(DuplexTest, BlockedWriterFailsWhenReaderDrops) {
  auto [a, b] = duplex_pipe(rt->executor(), 4);
  auto dropper = [&]() -> asio::awaitable<void> {
    // Gives the write time to fill the pipe first. Should the reader go earlier, the write fails
    // as well, so the result does not hang on the timing.
    co_await sleep_for(20ms);
    b.reader = PipeReader();
  };
  auto r = run([&]() -> asio::awaitable<Status> {
    // The pipe takes 4 bytes; the rest waits until the reader goes away.
    auto drop = spawn_task(co_await asio::this_coro::executor, dropper(), "drop");
    Bytes data(10, 7);
    co_return co_await a.writer.write_all(data);
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok());
}

TEST_F(DuplexTest, ReadIsCancellableByTimeout) {
  auto [a, b] = duplex_pipe(rt->executor());
  auto r = rt->block_on([&]() -> asio::awaitable<std::optional<Result<std::size_t>>> {
    std::uint8_t buf[4];
    // Nothing is ever written, so the read can end only through the timeout, which shows as an
    // empty optional. The body has its own limit, so it is not passed through run().
    co_return co_await with_timeout<Result<std::size_t>>(20ms, b.reader.read(buf));
  }());
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace orv::base
