// A brain that reads slowly pauses the streams it subscribed to, and only those. Broker A dials
// broker B; on B a brain with a small socket buffer that reads a trickle subscribes to several
// streams that A fills with megabytes, while another brain on B subscribes to one more stream
// of the same connection, on which A sends journaled chunks one at a time. The paused streams'
// unread bytes wait within each stream's own window, so every journaled send completes (well
// within the operation bound) and its subscriber gets every byte in order.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "support/brain_connect.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/ring_bytes.hpp"
#include "support/stall_support.hpp"
#include "support/store_temp_home.hpp"

namespace orv::nethost::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MIB = 1u << 20;
constexpr std::size_t PAUSED_CHUNK = MIB;
constexpr int PAUSED_CHUNKS = 48;
constexpr std::size_t JOURNALED_CHUNK = 64 * 1024;
constexpr int JOURNALED_CHUNKS = 12;

std::string paused_socket_name() {
  static std::atomic<int> counter{0};
  return "orv-paused-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

base::Bytes chunk_of(std::size_t n, std::size_t index) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((index * 131 + i * 7) % 251);
  return out;
}

struct PausedSide {
  std::string name;
  std::shared_ptr<NetHost> host;
  broker::ServedBroker broker;  // last: it ends before its host is let go
};

PausedSide start_side(const std::filesystem::path& dir, const std::string& label) {
  PausedSide side;
  side.name = paused_socket_name();
  auto host = NetHost::start(testsupport::loopback_host_config());
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  if (!host.ok()) return side;
  side.host = *host;
  auto bound = broker::Broker::bind(side.name, dir / (label + "-effects.log"), side.host);
  EXPECT_TRUE(bound.ok()) << (bound.ok() ? "" : bound.error().message);
  if (bound.ok()) side.broker = broker::ServedBroker(*bound);
  return side;
}

using testsupport::ring_bytes;

// The id of the one stream of `host` not in `known`, once it is there.
std::optional<std::uint64_t> new_stream(NetHost& host, const std::vector<std::uint64_t>& known) {
  std::optional<std::uint64_t> found;
  testsupport::eventually([&] {
    for (const auto& row : host.list_streams())
      if (std::find(known.begin(), known.end(), row.stream_id) == known.end()) found = row.stream_id;
    return found.has_value();
  });
  return found;
}

struct PausedCase {
  int paused_streams;
};

void run_case(const std::filesystem::path& dir, const PausedCase& c) {
  PausedSide a = start_side(dir, "a-" + std::to_string(c.paused_streams));
  PausedSide b = start_side(dir, "b-" + std::to_string(c.paused_streams));
  ASSERT_TRUE(a.host && b.host);
  auto dialed = a.host->dial(testsupport::addr_of(*b.host));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;

  // The streams to pause, each known at B once its first byte arrived.
  std::vector<std::uint64_t> at_a, at_b;
  for (int k = 0; k < c.paused_streams; ++k) {
    auto opened = a.host->open_stream(dialed->conn_id);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_TRUE(a.host->send(*opened, base::Bytes{'x'}, false).ok());
    auto seen = new_stream(*b.host, at_b);
    ASSERT_TRUE(seen.has_value()) << "paused stream " << k << " never reached B";
    at_a.push_back(*opened);
    at_b.push_back(*seen);
  }

  std::vector<std::atomic<std::size_t>> accepted(at_a.size());  // by each paused stream's sender

  // The slow brain: a small receive buffer, a trickle of reads.
  auto slow = ipc::transport::connect(b.name);
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  testsupport::make_stalled(*slow);
  for (auto id : at_b)
    testsupport::send_command(*slow, "net-stream-subscribe", base::Json{{"stream_id", id}, {"from_seq", 0}});
  ASSERT_TRUE(slow->set_receive_timeout(200ms).ok());
  std::atomic<bool> stop{false};
  std::thread trickle;
  std::vector<std::thread> senders;
  // However the case ends, the slow brain leaves; the paused streams then drain and their
  // senders stop.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{[&] {
    stop = true;
    slow->shutdown();
    if (trickle.joinable()) trickle.join();
    for (auto& sender : senders) sender.join();
  }};
  trickle = std::thread([&] {
    std::vector<std::uint8_t> buf(2048);
    while (!stop.load()) {
      (void)slow->read_some(buf);
      std::this_thread::sleep_for(100ms);
    }
  });

  // Megabytes on every paused stream, sent as a send without an op id is: done once the stream
  // took them.
  for (std::size_t k = 0; k < at_a.size(); ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; i < PAUSED_CHUNKS && !stop.load(); ++i) {
        if (!a.host->send(at_a[k], chunk_of(PAUSED_CHUNK, i), false, SendUntil::Accepted).ok()) return;
        accepted[k] += PAUSED_CHUNK;
      }
    });
  }
  // Each paused stream holds at B megabytes its pump has not read: A's sender keeps at most
  // 8 MiB unacknowledged, so what it got rid of beyond that and beyond the ring has reached B.
  // (B gives credit back in steps, so a stream's unread bytes stay somewhat below its window.)
  auto unread_at_b = [&](std::size_t k) -> long long {
    return static_cast<long long>(accepted[k].load()) - static_cast<long long>(ring_bytes(*b.host, at_b[k])) -
           static_cast<long long>(8 * MIB);
  };
  const bool all_paused = testsupport::eventually(
      [&] {
        for (std::size_t k = 0; k < at_a.size(); ++k)
          if (unread_at_b(k) < static_cast<long long>(2 * MIB)) return false;
        return true;
      },
      30s, 20ms);
  EXPECT_TRUE(all_paused) << "the paused streams never all held a backlog at B";
  long long unread = 0;
  for (std::size_t k = 0; k < at_a.size(); ++k) unread += unread_at_b(k);

  // Journaled chunks on one more stream of the same connection, one at a time.
  auto brain_a = testsupport::connect_brain(a.name, testsupport::PEER_DEADLINE);
  auto opened = brain_a.net_stream_open(dialed->conn_id, 1);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::vector<std::string> failures;
  std::chrono::milliseconds slowest{0};
  std::optional<std::uint64_t> third_at_b;
  auto fast = testsupport::connect_brain(b.name, testsupport::PEER_DEADLINE);
  for (int i = 0; i < JOURNALED_CHUNKS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto sent =
        brain_a.net_stream_send(opened->stream_id, chunk_of(JOURNALED_CHUNK, 1000 + i), 100 + i, false);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    if (!sent.ok()) failures.push_back("send " + std::to_string(i) + ": " + sent.error().message);
    if (i == 0 && sent.ok()) {
      third_at_b = new_stream(*b.host, at_b);
      ASSERT_TRUE(third_at_b.has_value()) << "the journaled stream never reached B";
      ASSERT_TRUE(fast.net_stream_subscribe(*third_at_b, 0).ok());
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front() << " (and " << failures.size() - 1 << " more)";
  std::cout << "[paused] " << c.paused_streams << " paused streams holding at least " << unread / MIB
            << " MiB unread at B: slowest journaled send " << slowest.count() << " ms\n";

  if (third_at_b) {
    base::Bytes got;
    std::uint64_t next_seq = 0;
    while (got.size() < JOURNALED_CHUNK * JOURNALED_CHUNKS) {
      auto event = fast.next_event();
      ASSERT_TRUE(event.ok()) << event.error().message << " after " << got.size() << " bytes";
      if (const auto* data = event->get<ipc::BrainEvent::StreamData>()) {
        ASSERT_EQ(data->stream_id, *third_at_b);
        ASSERT_EQ(data->seq, next_seq++);
        got.insert(got.end(), data->data.begin(), data->data.end());
      }
    }
    base::Bytes expected;
    for (int i = 0; i < JOURNALED_CHUNKS; ++i) {
      auto part = chunk_of(JOURNALED_CHUNK, 1000 + i);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(got == expected) << "the journaled stream's bytes differ from what was sent";
  }
}

struct PausedStream : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    home.emplace("ORV_HOME", dir.path().string());
  }
  testsupport::TempDir dir;
  std::optional<testsupport::ScopedEnv> home;
};

TEST_F(PausedStream, SlowSubscriberPausesOnlyItsOwnStreams) {
  for (const PausedCase& c : {PausedCase{2}, PausedCase{5}}) {
    SCOPED_TRACE(std::to_string(c.paused_streams) + " paused streams");
    run_case(dir.path(), c);
  }
}

}  // namespace
}  // namespace orv::nethost::testing
