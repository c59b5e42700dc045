// The server's read bounds: a hello that does not arrive in time, and a frame that stops
// part-way or trickles in for longer than the frame bound, end the read with a timed-out error;
// a quiet spell between frames does not.

#include "ipc/transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct StreamPair {
  platform::LocalStream server;
  platform::LocalStream client;
};

StreamPair stream_pair() {
  auto [near, far] = testsupport::socket_pair();
  return {platform::LocalStream(std::move(near)), platform::LocalStream(std::move(far))};
}

base::Bytes frame_bytes(const Envelope& envelope) {
  auto body = encode_envelope(envelope);
  EXPECT_TRUE(body.ok());
  const auto n = static_cast<std::uint32_t>(body->size());
  base::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

void put(platform::LocalStream& s, base::ByteView bytes) {
  ASSERT_TRUE(codec_detail::write_all(s, bytes).ok());
}

struct Case {
  const char* name;
  std::size_t hello_bytes_sent;  // of the hello frame, before the client goes quiet
};

// A reader waits for its peer's next byte at most as long as it is told: it is quiet when
// nothing comes, and not as soon as a byte is there or arrives, or the peer has ended.
TEST(BoundedReader, QuietForEndsAtTheFirstByteOrTheEndOfThePeer) {
  auto [server, client] = stream_pair();
  BoundedReader reader(server);
  EXPECT_TRUE(reader.quiet_for(1ms));
  const std::uint8_t byte = 7;
  put(client, base::ByteView(&byte, 1));
  EXPECT_FALSE(reader.quiet_for(60s));
  std::uint8_t got = 0;
  ASSERT_EQ(*reader.read_some(std::span(&got, 1)), 1u);
  // A byte that arrives while it waits ends the wait long before its end.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    put(client, base::ByteView(&byte, 1));
  });
  EXPECT_FALSE(reader.quiet_for(60s));
  late.join();
  ASSERT_EQ(*reader.read_some(std::span(&got, 1)), 1u);
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_FALSE(reader.quiet_for(60s));
}

// Nothing at all, part of the length, part of the body: each misses the hello deadline.
TEST(BoundedReader, HelloThatDoesNotArriveInTimeEndsTheRead) {
  const auto hello = frame_bytes(hello_envelope(Role::Brain));
  for (const Case& c : {Case{"nothing", 0}, Case{"half a length", 2}, Case{"part of the body", 10}}) {
    SCOPED_TRACE(c.name);
    auto [server, client] = stream_pair();
    put(client, base::ByteView(hello.data(), c.hello_bytes_sent));
    BoundedReader reader(server, 60s);  // the frame bound is not what ends it
    const auto start = Clock::now();
    reader.set_deadline(start + 300ms);
    auto got = serve_hello(reader, Role::Brain);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, base::ErrorKind::TimedOut);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 20s);
  }
}

TEST(BoundedReader, HelloInTimeIsServed) {
  auto [server, client] = stream_pair();
  ASSERT_TRUE(send_hello(client, Role::Brain).ok());
  BoundedReader reader(server);
  reader.set_deadline(Clock::now() + HELLO_BOUND);
  EXPECT_TRUE(serve_hello(reader, Role::Brain).ok());
}

// A frame whose length (or part of it) arrived and whose body then stops: the frame bound ends
// the read.
TEST(BoundedReader, FrameThatStopsPartWayEndsTheReadAfterTheFrameBound) {
  const auto frame = frame_bytes(make_envelope("sessions", nullptr));
  for (std::size_t sent : {std::size_t{1}, std::size_t{4}, frame.size() - 1}) {
    SCOPED_TRACE(sent);
    auto [server, client] = stream_pair();
    BoundedReader reader(server, 300ms);
    put(client, base::ByteView(frame.data(), sent));
    reader.begin_frame();
    const auto start = Clock::now();
    auto got = read_frame(reader);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, base::ErrorKind::TimedOut);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 20s);
  }
}

// A reader that notes when a frame's read began and when each byte arrived, so the sender
// paces itself by what the reader saw and the test checks the spells it meant to make.
class WatchedReader {
 public:
  explicit WatchedReader(BoundedReader& inner) : inner_(inner) {}

  void begin_frame() {
    std::lock_guard lock(mu_);
    inner_.begin_frame();
    frame_began_ = Clock::now();
    arrivals_.clear();
  }
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) {
    auto n = inner_.read_some(buf);
    std::lock_guard lock(mu_);
    if (n.ok()) arrivals_.insert(arrivals_.end(), *n, Clock::now());
    return n;
  }
  // When the current frame's read began (nullopt before the first), and its bytes' arrivals.
  std::optional<Clock::time_point> frame_began() const {
    std::lock_guard lock(mu_);
    return frame_began_;
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  BoundedReader& inner_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> frame_began_;
  std::vector<Clock::time_point> arrivals_;
};

// Quiet for two frame bounds before a frame's first byte, then a few bytes one at a time, each a
// tenth of the bound after the reader got the one before, and the rest at once, within the bound
// in all: the frame is read. A second frame whose bytes all come at that pace, for longer than
// the bound, ends the read, counted from its first byte.
TEST(BoundedReader, QuietSpellsBetweenFramesAreFineButAFrameMustArriveWithinTheBound) {
  constexpr std::chrono::milliseconds BOUND = 2s;
  constexpr std::size_t SLOW_BYTES = 4;  // four tenths of the bound
  const auto frame = frame_bytes(make_envelope("sessions", nullptr));
  ASSERT_GT(frame.size(), 2 * SLOW_BYTES);
  auto [server, client] = stream_pair();
  BoundedReader bounded(server, BOUND);
  WatchedReader reader(bounded);
  std::atomic<int> frames_begun{0};
  std::atomic<bool> reader_done{false};
  // The sender's quiet spell starts when the reader began to wait for the frame.
  auto quiet_after_begin = [&](int frame_no) {
    ASSERT_TRUE(testsupport::eventually([&] { return frames_begun.load() >= frame_no; }));
    std::this_thread::sleep_until(*reader.frame_began() + 2 * BOUND);
  };
  // Sends byte `i` and waits until the reader has it, then a tenth of the bound.
  auto slow_byte = [&](std::size_t i) {
    put(client, base::ByteView(frame.data() + i, 1));
    ASSERT_TRUE(testsupport::eventually([&] { return reader.arrivals().size() > i || reader_done.load(); }));
    std::this_thread::sleep_for(BOUND / 10);
  };
  std::thread sender([&] {
    [&] {
      quiet_after_begin(1);
      for (std::size_t i = 0; i < SLOW_BYTES; ++i) slow_byte(i);
      put(client, base::ByteView(frame.data() + SLOW_BYTES, frame.size() - SLOW_BYTES));
      ASSERT_TRUE(testsupport::eventually([&] { return frames_begun.load() >= 2; }));
      for (std::size_t i = 0; i < frame.size() - 1 && !reader_done.load(); ++i) slow_byte(i);
    }();
    // Whatever happened above, the reader's wait between frames has no bound of its own: the
    // end of the stream ends it.
    ::shutdown(client.fd(), SHUT_WR);
  });
  reader.begin_frame();
  const auto began = *reader.frame_began();
  frames_begun.store(1);
  auto got = read_frame(reader);
  const auto arrivals = reader.arrivals();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->kind, "sessions");
  // The spells this meant to make: a quiet one longer than the bound before the first byte, and
  // slow bytes that still came within the bound.
  ASSERT_EQ(arrivals.size(), frame.size());
  EXPECT_GE(arrivals.front() - began, 2 * BOUND);

  reader.begin_frame();
  frames_begun.store(2);
  auto late = read_frame(reader);
  reader_done = true;
  const auto late_arrivals = reader.arrivals();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, base::ErrorKind::TimedOut);
  EXPECT_EQ(late.error().message, "a frame stopped arriving part-way");
  // Ended with bytes still coming, once the bound had passed since the first.
  ASSERT_FALSE(late_arrivals.empty());
  EXPECT_GE(Clock::now() - late_arrivals.front(), BOUND);
  EXPECT_LT(late_arrivals.size(), frame.size());
  sender.join();
}

}  // namespace
}  // namespace orv::ipc
