// A brain subscribed to network streams and to presence that stops reading: what the host hands
// to its connection waits in that connection's writer until the writer's bound gives up on it,
// and meanwhile nothing else of the host waits for it: a brain subscribed to another stream of
// the same host keeps receiving, and dials and stream opens of another brain are answered as
// fast as ever. The stalled brain can come back by subscribing again: the ring kept what
// arrived.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "ipc/conn_writer.hpp"
#include "nethost/nethost.hpp"
#include "support/brain_connect.hpp"
#include "support/loopback_host_config.hpp"
#include "support/stall_support.hpp"
#include "support/store_temp_home.hpp"

namespace orv::nethost::testing {
namespace {

using namespace std::chrono_literals;

std::string socket_name() {
  static std::atomic<int> counter{0};
  return "orv-netstall-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

base::Bytes pattern(std::size_t n, std::size_t offset) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 % 251);
  return out;
}

struct NetStall : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    home.emplace("ORV_HOME", dir.path().string());
    name = socket_name();
    auto started = NetHost::start(testsupport::loopback_host_config());
    ASSERT_TRUE(started.ok()) << started.error().message;
    host = *started;
    auto bound = broker::Broker::bind(name, dir.path() / "effects.log", host);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    broker = broker::ServedBroker(*bound);
  }

  ipc::BrainClient brain() { return testsupport::connect_brain(name, testsupport::PEER_DEADLINE); }

  platform::LocalStream raw() {
    std::optional<platform::LocalStream> stream;
    if (!testsupport::eventually(
            [&] {
              auto s = ipc::transport::connect(name);
              if (s.ok()) stream = std::move(*s);
              return stream.has_value();
            },
            testsupport::PEER_DEADLINE, 10ms)) {
      ADD_FAILURE() << "could not connect";
      std::abort();
    }
    return std::move(*stream);
  }

  testsupport::TempDir dir;
  std::optional<testsupport::ScopedEnv> home;
  std::string name;
  std::shared_ptr<NetHost> host;
  broker::ServedBroker broker;  // last: it ends before its host and its data root go
};

// What a run saw: when the stalled brain's connection was cut, the longest time the
// well-behaved brain went without data while it was stalled, and the slowest dial and stream
// open another brain made meanwhile.
struct Observed {
  std::chrono::milliseconds cut_after{0};
  std::chrono::milliseconds longest_wait{0};
  std::chrono::milliseconds slowest_dial{0};
  std::chrono::milliseconds slowest_open{0};
  int commands = 0;          // dials and opens made while the subscriber was stalled
  std::string send_failure;  // a send on the well-behaved stream that failed, if any
};

// One well-behaved brain on stream Y; one stalled brain subscribed to presence and to
// `stalled_streams` others, each fed large chunks, and a third brain dialing a second host and
// opening a stream on each new connection, each dial publishing presence to the stalled brain.
// Before each connection had a writer thread of its own, a pump or a dial that wrote into the
// stalled connection blocked its thread until the writer's bound gave up on the connection.
Observed run_stall(NetStall& t, int stalled_streams, bool sends_may_hit_bound) {
  Observed seen;
  auto& host = t.host;
  auto other = NetHost::start(testsupport::loopback_host_config());
  EXPECT_TRUE(other.ok());
  if (!other.ok()) return seen;
  const base::Json other_addr = (*other)->addr();
  auto loop = host->dial_loopback();
  std::vector<std::uint64_t> x_near;
  for (int i = 0; i < stalled_streams; ++i) {
    auto opened = host->open_stream(loop.conn_id);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return seen;
    x_near.push_back(*opened);
  }
  auto y_near = host->open_stream(loop.conn_id);
  EXPECT_TRUE(y_near.ok());
  if (!y_near.ok()) return seen;
  // Bytes sent on a near end arrive in the ring of its far end, the id before it.
  const std::uint64_t y = *y_near - 1;

  auto stalled = t.raw();
  testsupport::make_stalled(stalled);
  testsupport::send_command(stalled, "net-presence-subscribe", base::Json{{"from_seq", 0}});
  for (auto near : x_near)
    testsupport::send_command(stalled, "net-stream-subscribe",
                              base::Json{{"stream_id", near - 1}, {"from_seq", 0}});
  // From here on it reads nothing.

  auto reader = t.brain();
  EXPECT_TRUE(reader.net_stream_subscribe(y, 0).ok());
  // Short reads, so the reader can be let go when its stream cannot deliver its end.
  EXPECT_TRUE(reader.set_read_timeout(1s).ok());
  testsupport::Arrivals arrivals;
  std::atomic<bool> reader_failed{false}, stop_reader{false};
  std::string reader_failure;
  bool hole = false;
  std::atomic<std::size_t> received{0};
  std::thread read_y([&] {
    std::optional<std::uint64_t> last;
    auto quiet_since = testsupport::StallClock::now();
    for (;;) {
      auto event = reader.next_event();
      if (!event.ok()) {
        // Quiet for a moment: fine while the stream is stalled behind the other, for a while.
        if (event.error().kind == base::ErrorKind::TimedOut && !stop_reader.load() &&
            testsupport::StallClock::now() - quiet_since < 30s)
          continue;
        if (stop_reader.load()) return;
        reader_failure = event.error().message;
        reader_failed = true;
        return;
      }
      quiet_since = testsupport::StallClock::now();
      if (const auto* data = event->get<ipc::BrainEvent::StreamData>()) {
        arrivals.note();
        if (last && data->seq != *last + 1) hole = true;
        last = data->seq;
        received += data->data.size();
      }
      if (const auto* end = event->get<ipc::NetStreamEof>(); end && end->stream_id == y) return;
    }
  });

  // The well-behaved stream: a small chunk every 20 ms until told to finish.
  std::atomic<bool> stop_y{false};
  std::atomic<std::size_t> sent_y{0};
  std::string y_failure;
  std::thread send_y([&] {
    while (!stop_y.load()) {
      auto bytes = pattern(512, sent_y.load());
      if (auto sent = host->send(*y_near, bytes, false); !sent.ok()) {
        y_failure = sent.error().message;
        break;
      }
      sent_y += bytes.size();
      std::this_thread::sleep_for(20ms);
    }
    if (auto fin = host->send(*y_near, {}, true); !fin.ok() && y_failure.empty())
      y_failure = fin.error().message;
  });

  // The stalled streams: large chunks, more than the stalled connection's socket holds.
  const auto started = testsupport::StallClock::now();
  std::vector<std::size_t> sent_x(x_near.size(), 0);
  std::vector<std::thread> send_x;
  for (std::size_t k = 0; k < x_near.size(); ++k) {
    send_x.emplace_back([&, k] {
      for (int i = 0; i < 8; ++i) {
        auto bytes = pattern(60 * 1024, sent_x[k]);
        if (!host->send(x_near[k], bytes, false).ok()) break;  // the send bound may elapse meanwhile
        sent_x[k] += bytes.size();
      }
    });
  }

  // Dials and opens by another brain while the subscriber is stalled; once it was cut off there
  // is nothing left to measure.
  std::atomic<bool> cut{false};
  std::string command_failure;
  std::thread commander([&] {
    auto brain = t.brain();
    if (!brain.set_read_timeout(60s).ok()) return;
    for (int i = 0; i < 20 && !cut.load(); ++i) {
      auto start = testsupport::StallClock::now();
      auto dialed = brain.net_dial(other_addr, std::nullopt);
      if (!dialed.ok()) {
        command_failure = "dial: " + dialed.error().message;
        return;
      }
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::StallClock::now() - start);
      if (cut.load()) return;
      seen.slowest_dial = std::max(seen.slowest_dial, took);
      start = testsupport::StallClock::now();
      auto opened = brain.net_stream_open(dialed->conn_id, std::nullopt);
      if (!opened.ok()) {
        command_failure = "open: " + opened.error().message;
        return;
      }
      took = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::StallClock::now() - start);
      if (cut.load()) return;
      seen.slowest_open = std::max(seen.slowest_open, took);
      seen.commands += 2;
      std::this_thread::sleep_for(100ms);
    }
  });

  std::optional<testsupport::StallClock::time_point> cut_at;
  while (testsupport::StallClock::now() < started + 60s && !reader_failed.load()) {
    if (testsupport::peer_hung_up(stalled, 100ms)) {
      cut_at = testsupport::StallClock::now();
      break;
    }
  }
  cut = true;
  commander.join();
  EXPECT_TRUE(command_failure.empty()) << command_failure;
  EXPECT_GT(seen.commands, 0);
  // The well-behaved stream goes on after the cut too.
  const std::size_t at_cut = arrivals.count_between(started, testsupport::StallClock::now());
  testsupport::eventually([&] {
    return arrivals.count_between(started, testsupport::StallClock::now()) >= at_cut + 5 ||
           reader_failed.load();
  });
  stop_y = true;
  send_y.join();
  if (!y_failure.empty()) {
    // Without its end the reader would wait on; what arrived is all there is.
    testsupport::eventually([&] { return received.load() >= sent_y.load(); });
    stop_reader = true;
  }
  read_y.join();
  for (auto& th : send_x) th.join();

  EXPECT_TRUE(cut_at.has_value()) << "the stalled subscriber was never cut off";
  if (!cut_at) return seen;
  EXPECT_FALSE(reader_failed.load()) << reader_failure;
  seen.send_failure = y_failure;
  if (!sends_may_hit_bound) {
    EXPECT_TRUE(y_failure.empty()) << y_failure;
  }
  if (!y_failure.empty()) {
    EXPECT_NE(y_failure.find("bound"), std::string::npos) << y_failure;
  }
  EXPECT_FALSE(hole);
  if (y_failure.empty()) {
    EXPECT_EQ(received.load(), sent_y.load());
  } else {
    EXPECT_GE(received.load(), sent_y.load());
  }
  seen.cut_after = std::chrono::duration_cast<std::chrono::milliseconds>(*cut_at - started);
  seen.longest_wait = arrivals.longest_wait(started, *cut_at);
  EXPECT_GT(arrivals.count_between(started, *cut_at), 0u);

  // Coming back, the brain finds in each ring everything that arrived, from seq 0 on.
  auto back = t.brain();
  for (std::size_t k = 0; k < x_near.size(); ++k) {
    const std::uint64_t x = x_near[k] - 1;
    EXPECT_TRUE(back.net_stream_subscribe(x, 0).ok());
    base::Bytes replay;
    std::uint64_t next = 0;
    while (replay.size() < sent_x[k]) {
      auto event = back.next_event();
      EXPECT_TRUE(event.ok()) << event.error().message;
      if (!event.ok()) return seen;
      if (const auto* data = event->get<ipc::BrainEvent::StreamData>()) {
        EXPECT_EQ(data->stream_id, x);
        EXPECT_EQ(data->seq, next++);
        replay.insert(replay.end(), data->data.begin(), data->data.end());
      }
    }
    EXPECT_EQ(replay, pattern(replay.size(), 0));
  }
  return seen;
}

// Nothing the other streams need may wait for the stalled brain, whose writer gives up only
// after its bound (10 s): this is far below that bound, and far above what a busy sanitizer
// build takes for a dial, an open or a 20 ms stream tick.
constexpr std::chrono::milliseconds NOT_HELD_UP{3000};

void report(const char* what, const Observed& seen) {
  std::cout << "[stall] " << what << ": subscriber cut off " << seen.cut_after.count()
            << " ms after its streams began (writer bound " << ipc::ConnWriter::DEFAULT_WRITE_BOUND.count()
            << " ms); meanwhile the other stream's longest wait " << seen.longest_wait.count()
            << " ms, slowest dial " << seen.slowest_dial.count() << " ms, slowest open "
            << seen.slowest_open.count() << " ms (" << seen.commands << " commands)"
            << (seen.send_failure.empty() ? "" : "; a send on it failed: " + seen.send_failure) << "\n";
}

TEST_F(NetStall, StreamSubscriberThatStopsReadingIsCutOffWhileAnotherKeepsReceiving) {
  auto seen = run_stall(*this, 1, false);
  EXPECT_LT(seen.longest_wait, NOT_HELD_UP) << "the other stream's brain was held up";
  EXPECT_LT(seen.slowest_dial, NOT_HELD_UP) << "a dial was held up";
  EXPECT_LT(seen.slowest_open, NOT_HELD_UP) << "a stream open was held up";
  report("one stalled stream", seen);
}

TEST_F(NetStall, BrainStallingTwoStreamsHoldsNothingElseOfTheHostUp) {
  // Two stalled streams once held both runtime workers, so every other stream, and every send
  // that needs a worker, waited for the writer's bound.
  auto seen = run_stall(*this, 2, false);
  EXPECT_LT(seen.longest_wait, NOT_HELD_UP) << "the other stream's brain was held up";
  EXPECT_LT(seen.slowest_dial, NOT_HELD_UP) << "a dial was held up";
  EXPECT_LT(seen.slowest_open, NOT_HELD_UP) << "a stream open was held up";
  report("two stalled streams", seen);
}

}  // namespace
}  // namespace orv::nethost::testing
