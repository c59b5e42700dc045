#pragma once
// A brain connection's writer for network host tests: the writer's socket is one end of a
// socket pair, and a background thread collects the frames that arrive at the other end.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/conn_writer.hpp"
#include "support/eventually.hpp"

namespace orv::testsupport {

class FrameSink {
 public:
  using Json = nlohmann::ordered_json;

  FrameSink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    writer = ipc::make_conn_writer(platform::LocalStream(platform::Fd(fds[0])));
    far_ = fds[1];
    reader_ = std::thread([this] { run(); });
  }
  ~FrameSink() {
    stop_ = true;
    reader_.join();
    ::close(far_);
  }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  // Waits until at least n frames arrived (or the deadline) and returns a copy of all.
  std::vector<Json> wait_for(std::size_t n, std::chrono::milliseconds limit = PEER_DEADLINE) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  // Waits until a frame of `kind` arrived (or the deadline) and returns a copy of all.
  std::vector<Json> wait_for_kind(std::string_view kind, std::chrono::milliseconds limit = PEER_DEADLINE) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& frame : frames_)
        if (frame.contains("kind") && frame["kind"] == kind) return true;
      return false;
    });
    return frames_;
  }
  std::vector<Json> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits a little for stragglers and returns everything: for checking that nothing more
  // arrives, never for waiting on something that should.
  std::vector<Json> settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(quiet);
    return frames();
  }

  ipc::ConnWriterHandle writer;

 private:
  void run() {
    std::vector<std::uint8_t> buf;
    std::uint8_t chunk[65536];
    while (!stop_) {
      pollfd pfd{far_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::read(far_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.insert(buf.end(), chunk, chunk + n);
      for (;;) {
        if (buf.size() < 4) break;
        std::size_t len = (std::size_t(buf[0]) << 24) | (std::size_t(buf[1]) << 16) |
                          (std::size_t(buf[2]) << 8) | std::size_t(buf[3]);
        if (buf.size() < 4 + len) break;
        Json j =
            Json::parse(std::string(buf.begin() + 4, buf.begin() + 4 + static_cast<std::ptrdiff_t>(len)));
        buf.erase(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
  }

  int far_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> frames_;
};

}  // namespace orv::testsupport
