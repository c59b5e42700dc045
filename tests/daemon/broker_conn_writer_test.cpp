/*
 * Checks the connection writer over real Unix stream socket pairs. Each test moves the near end
 * into make_conn_writer; the far end plays the peer, which reads, stays silent or closes. The
 * result of send_frame reports on one frame, while broken() reports on the whole writer: a missed
 * time bound sets it, an oversized frame does not.
 */
#include "daemon/conn_writer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;

struct Pair {
  platform::LocalStream near;
  platform::Fd far;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::LocalStream(platform::Fd(fds[0])), platform::Fd(fds[1])};
}

// Builds a four-byte big-endian body length followed by the body. A body of 3000 bytes gets the
// header 00 00 0B B8, 3004 bytes in all.
base::Bytes frame_of(std::size_t body_len, std::uint8_t fill) {
  base::Bytes frame{static_cast<std::uint8_t>(body_len >> 24), static_cast<std::uint8_t>(body_len >> 16),
                    static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len)};
  frame.insert(frame.end(), body_len, fill);
  return frame;
}

// Reads until `want` bytes arrived, the end, or the deadline.
base::Bytes read_bytes(int fd, std::size_t want, std::chrono::milliseconds limit = 5000ms) {
  base::Bytes out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[65536];
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waiting in 50 ms slices lets the loop recheck the deadline when nothing arrives. The result
    // can be shorter than `want`, or longer, since a read takes whatever is there, so callers
    // compare sizes.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

TEST(ConnWriter, WritesWholeFrames) {
  auto [near, far] = socket_pair();
  auto writer = make_conn_writer(std::move(near));
  auto frame = frame_of(10, 'x');
  EXPECT_TRUE(writer->send_frame(frame));
  EXPECT_EQ(read_bytes(far.get(), frame.size()), frame);
  EXPECT_FALSE(writer->broken());
}

TEST(ConnWriter, FramesFromManyThreadsNeverInterleave) {
  auto [near, far] = socket_pair();
  auto writer = make_conn_writer(std::move(near));
  constexpr int kThreads = 4, kFrames = 50;
  constexpr std::size_t kBody = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto frame = frame_of(kBody, static_cast<std::uint8_t>('a' + t));
      for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(writer->send_frame(frame));
    });
  }
  // Drain before joining: 4 * 50 * 3004 = 600800 bytes may not fit in the socket buffers, and the
  // senders would then wait for a reader.
  auto all = read_bytes(far.get(), kThreads * kFrames * (kBody + 4), 10000ms);
  for (auto& th : threads) th.join();
  ASSERT_EQ(all.size(), kThreads * kFrames * (kBody + 4));
  // Equal frame sizes allow a fixed stride; a mixed-in frame shows up as a foreign fill byte.
  for (std::size_t at = 0; at < all.size(); at += kBody + 4) {
    std::uint8_t fill = all[at + 4];
    for (std::size_t i = 0; i < kBody; ++i) ASSERT_EQ(all[at + 4 + i], fill);
  }
}

TEST(ConnWriter, ComparedByIdentity) {
  auto a = socket_pair();
  auto b = socket_pair();
  auto w1 = make_conn_writer(std::move(a.near));
  auto w2 = make_conn_writer(std::move(b.near));
  ConnWriterHandle copy = w1;
  EXPECT_TRUE(same_writer(w1, copy));
  EXPECT_FALSE(same_writer(w1, w2));
  // Two null handles do not count as the same writer.
  EXPECT_FALSE(same_writer(nullptr, nullptr));
}

TEST(ConnWriter, PeerThatStopsReadingBreaksTheWriterAndEndsTheReadingHalf) {
  auto [near, far] = socket_pair();
  // Cloned before the move below, which gives `near` away.
  auto reading_half = near.try_clone();
  ASSERT_TRUE(reading_half.ok());
  auto writer = make_conn_writer(std::move(near), 200ms);
  auto frame = frame_of(64 * 1024, 'z');
  // Nothing reads `far`; the socket buffers fill, then one frame misses its bound.
  bool dropped = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!dropped && std::chrono::steady_clock::now() < deadline) dropped = !writer->send_frame(frame);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(writer->broken());
  // Later frames are dropped at once.
  EXPECT_FALSE(writer->send_frame(frame_of(1, 'q')));
  // The reading half of the connection sees its end, so the command loop would clean up.
  std::uint8_t byte;
  // Polling first keeps a missing end from blocking the test forever. `far` is still open, so the
  // end cannot come from the peer closing.
  pollfd pfd{reading_half->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(::read(reading_half->fd(), &byte, 1), 0);
}

TEST(ConnWriter, DeadPeerIsNotAnErrorForTheCaller) {
  auto [near, far] = socket_pair();
  auto writer = make_conn_writer(std::move(near));
  far.reset();
  EXPECT_FALSE(writer->send_frame(frame_of(4, 'a')));
  EXPECT_FALSE(writer->send_frame(frame_of(4, 'a')));
}

TEST(ConnWriter, OversizedFramesAreDropped) {
  auto [near, far] = socket_pair();
  auto writer = make_conn_writer(std::move(near));
  // One byte over the limit.
  EXPECT_FALSE(writer->send_frame(frame_of(kMaxWriterFrameBody + 1, 'a')));
  EXPECT_FALSE(writer->broken());
}

}  // namespace
}  // namespace orv::daemon
