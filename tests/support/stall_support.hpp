#pragma once
// Clients that stop reading, and a record of when a well-behaved client received what.
//
// A stalled client is a raw connection with a small receive buffer: it says hello, sends its
// subscription and then reads nothing, so the broker's side of the socket fills after a few
// frames and every later write to it has to wait.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/transport.hpp"
#include "platform/local_socket.hpp"

namespace orv::testsupport {

using StallClock = std::chrono::steady_clock;

// Shrinks the receive buffer (the kernel's floor applies) and sends the hello.
inline void make_stalled(platform::LocalStream& stream) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(send_hello(stream, ipc::Role::Brain).ok());
}

inline void send_command(platform::LocalStream& stream, std::string kind, base::Json payload) {
  ASSERT_TRUE(write_frame(stream, ipc::make_envelope(std::move(kind), std::move(payload))).ok());
}

// True once the other side shut the connection down (its writer gave up on us), without
// reading anything: the peer's end shows as a read hang-up.
inline bool peer_hung_up(const platform::LocalStream& stream, std::chrono::milliseconds wait) {
  pollfd pfd{stream.fd(), POLLRDHUP, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0;
}

inline long long ms_between(StallClock::time_point from, StallClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Arrival times of a well-behaved client's events, written by its reader thread.
class Arrivals {
 public:
  void note(StallClock::time_point at = StallClock::now()) {
    std::lock_guard lock(mu_);
    times_.push_back(at);
  }
  std::size_t count_between(StallClock::time_point from, StallClock::time_point to) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(times_.begin(), times_.end(), [&](auto t) { return t >= from && t <= to; }));
  }
  // The longest time without an arrival inside [from, to], the window's edges counted as
  // arrivals only where one had already been seen: the wait a reader sat through.
  std::chrono::milliseconds longest_wait(StallClock::time_point from, StallClock::time_point to) const {
    std::lock_guard lock(mu_);
    StallClock::duration longest{0};
    std::optional<StallClock::time_point> last;
    for (auto t : times_) {
      if (t > to) break;
      if (t >= from && last) longest = std::max(longest, t - std::max(*last, from));
      last = t;
    }
    if (last && *last < to) longest = std::max(longest, to - std::max(*last, from));
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  mutable std::mutex mu_;
  std::vector<StallClock::time_point> times_;
};

}  // namespace orv::testsupport
