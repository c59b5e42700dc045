#pragma once
// Fixtures of the brain-restart tests: socket names, test brokers with loopback network hosts,
// brains that connect with retries, and reading a network stream through a brain. Every
// fixture fails the calling test (TestFailure) with its own message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../support/eventually.hpp"
#include "broker/broker.hpp"
#include "broker/effect.hpp"
#include "broker/served_broker.hpp"
#include "chunks.hpp"
#include "harness.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"

namespace orv::itest {

// "orv-daemon-d4b-{pid}-{n}.sock", n from a process-wide counter starting at 0.
std::string socket_path();

// A bound broker (journal "effects.log" in `dir`), serving until the returned owner goes.
broker::ServedBroker start_broker(const std::string& name, const std::filesystem::path& dir);

// Connection attempts 10 ms apart until `limit` has passed.
ipc::BrainClient connect_brain_retry(const std::string& name,
                                     std::chrono::milliseconds limit = testsupport::PEER_DEADLINE);

// The id of the first stream the brain's broker lists, checked every 5 ms until the peer deadline.
std::uint64_t wait_for_stream(ipc::BrainClient& brain);

// Appends the stream's chunks to `buffer` until the brain's cursor for it reaches `target`.
void read_stream_chunks(ipc::BrainClient& brain, std::uint64_t stream_id, std::uint64_t target,
                        std::string& buffer);

// A temporary directory removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "{what}: {error message}" for failures of a fixture or a brain call.
std::string with_error(const std::string& what, const base::Error& error);

}  // namespace orv::itest
