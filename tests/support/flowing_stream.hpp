#pragma once
// A sender that keeps a network-host stream flowing until told to stop, or for `most` at most,
// then finishes it: the busy stream a late subscriber finds, for tests of what must not wait
// for its end.
//   testsupport::FlowingStream flowing(host, stream_id, 4096, 170s);
//   ...                      // subscribe, send commands, while chunks keep coming
//   flowing.stop();          // the stream's last chunk and its end

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "base/bytes.hpp"
#include "nethost/nethost.hpp"

namespace orv::testsupport {

class FlowingStream {
 public:
  FlowingStream(nethost::NetHost& host, std::uint64_t near, std::size_t chunk, std::chrono::seconds most)
      : thread_([this, &host, near, chunk, most] {
          const auto end = std::chrono::steady_clock::now() + most;
          while (!stop_.load() && std::chrono::steady_clock::now() < end)
            if (!host.send(near, base::Bytes(chunk, 'f'), false).ok()) return;
          (void)host.send(near, base::Bytes(chunk, 'f'), true);
        }) {}
  ~FlowingStream() { stop(); }
  FlowingStream(const FlowingStream&) = delete;
  FlowingStream& operator=(const FlowingStream&) = delete;
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orv::testsupport
