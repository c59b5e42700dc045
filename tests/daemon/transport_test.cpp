// The server's read bounds: a hello that does not arrive in time and a frame that stops
// part-way end the read with a timed-out error; a quiet spell between frames does not.

#include "daemon/transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  platform::LocalStream server;
  platform::LocalStream client;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::LocalStream(platform::Fd(fds[0])), platform::LocalStream(platform::Fd(fds[1]))};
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

// Nothing at all, part of the length, part of the body: each misses the hello deadline.
TEST(BoundedReader, HelloThatDoesNotArriveInTimeEndsTheRead) {
  const auto hello = frame_bytes(hello_envelope(Role::brain));
  for (const Case& c : {Case{"nothing", 0}, Case{"half a length", 2}, Case{"part of the body", 10}}) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair();
    put(client, base::ByteView(hello.data(), c.hello_bytes_sent));
    BoundedReader reader(server, 60s);  // the stall bound is not what ends it
    const auto start = Clock::now();
    reader.set_deadline(start + 300ms);
    auto got = serve_hello(reader, Role::brain);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, base::ErrorKind::timed_out);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 20s);
  }
}

TEST(BoundedReader, HelloInTimeIsServed) {
  auto [server, client] = socket_pair();
  ASSERT_TRUE(send_hello(client, Role::brain).ok());
  BoundedReader reader(server);
  reader.set_deadline(Clock::now() + kHelloBound);
  EXPECT_TRUE(serve_hello(reader, Role::brain).ok());
}

// A frame whose length (or part of it) arrived and whose body then stops: the stall bound ends
// the read. Bytes that keep trickling in keep it alive.
TEST(BoundedReader, FrameThatStopsPartWayEndsTheReadAfterTheStallBound) {
  const auto frame = frame_bytes(make_envelope("sessions", nullptr));
  for (std::size_t sent : {std::size_t{1}, std::size_t{4}, frame.size() - 1}) {
    SCOPED_TRACE(sent);
    auto [server, client] = socket_pair();
    BoundedReader reader(server, 300ms);
    put(client, base::ByteView(frame.data(), sent));
    reader.begin_frame();
    const auto start = Clock::now();
    auto got = read_frame(reader);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, base::ErrorKind::timed_out);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 20s);
  }
}

TEST(BoundedReader, QuietSpellsBetweenFramesAndSlowBytesInsideOneAreFine) {
  const auto frame = frame_bytes(make_envelope("sessions", nullptr));
  auto [server, client] = socket_pair();
  BoundedReader reader(server, 300ms);
  std::thread sender([&, c = &client] {
    // Quiet for three stall bounds before the first byte, then a byte every 100 ms.
    std::this_thread::sleep_for(900ms);
    for (std::size_t i = 0; i < 8 && i < frame.size(); ++i) {
      put(*c, base::ByteView(frame.data() + i, 1));
      std::this_thread::sleep_for(100ms);
    }
    put(*c, base::ByteView(frame.data() + 8, frame.size() - 8));
    std::this_thread::sleep_for(900ms);
    put(*c, frame);
  });
  for (int i = 0; i < 2; ++i) {
    reader.begin_frame();
    auto got = read_frame(reader);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->kind, "sessions");
  }
  sender.join();
}

}  // namespace
}  // namespace orv::daemon
