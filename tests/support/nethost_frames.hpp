#pragma once
// A brain connection's writer for network host tests: the writer's socket is one end of a
// socket pair, and a background thread collects the frames that arrive at the other end, as
// fast as they come or, for a brain that reads more slowly than its streams arrive, a piece at
// a time with a pause after each (FrameSink::Pace).

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/conn_writer.hpp"
#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::testsupport {

class FrameSink {
 public:
  using Json = nlohmann::ordered_json;

  // How the reader reads: at most `piece` bytes a read, then the pause.
  struct Pace {
    std::size_t piece = 65536;
    std::chrono::microseconds pause{0};
  };

  FrameSink() : FrameSink(Pace{}) {}
  explicit FrameSink(Pace pace) : pace_(pace) {
    auto [near, far] = socket_pair();
    if (!near.valid() || !far.valid()) std::abort();
    writer = ipc::make_conn_writer(platform::LocalStream(std::move(near)));
    far_ = std::move(far);
    reader_ = std::thread([this] { run(); });
  }
  ~FrameSink() {
    stop_ = true;
    reader_.join();
    far_.reset();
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
    std::vector<std::uint8_t> chunk(std::max<std::size_t>(pace_.piece, 1));
    while (!stop_) {
      pollfd pfd{far_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::read(far_.get(), chunk.data(), chunk.size());
      if (n <= 0) return;
      if (pace_.pause.count() > 0) std::this_thread::sleep_for(pace_.pause);
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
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

  Pace pace_;
  platform::Fd far_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> frames_;
};

}  // namespace orv::testsupport
