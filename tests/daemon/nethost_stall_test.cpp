// A brain subscribed to a network stream that stops reading: the stream's pump writes into
// its connection until the connection writer's bound gives up on it, and meanwhile a brain
// subscribed to another stream of the same host keeps receiving. The stalled brain can come
// back by subscribing again: the ring kept what arrived.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "daemon/brain.hpp"
#include "daemon/broker.hpp"
#include "daemon/conn_writer.hpp"
#include "daemon/nethost.hpp"
#include "support/store_temp_home.hpp"

#include "stall_support.hpp"

namespace orv::daemon::testing {
namespace {

using namespace std::chrono_literals;

std::string socket_name() {
  static std::atomic<int> counter{0};
  return "orv-netstall-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

NetHostConfig loopback_config() {
  NetHostConfig c;
  c.relay = net::RelayChoice::disabled();
  c.secret_key = proto::generate_signing_key();
  c.bind = net::BindMode::loopback();
  c.no_address_lookup = true;
  return c;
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
    auto started = NetHost::start(loopback_config());
    ASSERT_TRUE(started.ok()) << started.error().message;
    host = *started;
    auto bound = Broker::bind(name, dir.path() / "effects.log", host);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    broker = *bound;
    std::thread([b = broker] { (void)Broker::serve(b); }).detach();
  }

  BrainClient brain() {
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto c = BrainClient::connect(name, 1);
      if (c.ok()) {
        EXPECT_TRUE(c->set_read_timeout(20s).ok());
        return std::move(*c);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "brain could not connect";
    std::abort();
  }

  platform::LocalStream raw() {
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto s = transport::connect(name);
      if (s.ok()) return std::move(*s);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "could not connect";
    std::abort();
  }

  testsupport::TempDir dir;
  std::optional<testsupport::ScopedEnv> home;
  std::string name;
  std::shared_ptr<NetHost> host;
  std::shared_ptr<Broker> broker;
};

TEST_F(NetStall, StreamSubscriberThatStopsReadingIsCutOffWhileAnotherKeepsReceiving) {
  auto loop = host->dial_loopback();
  auto x_near = host->open_stream(loop.conn_id);
  auto y_near = host->open_stream(loop.conn_id);
  ASSERT_TRUE(x_near.ok() && y_near.ok());
  // Bytes sent on a near end arrive in the ring of its far end, the id before it.
  const std::uint64_t x = *x_near - 1, y = *y_near - 1;

  auto stalled = raw();
  make_stalled(stalled);
  send_command(stalled, "net-stream-subscribe", base::Json{{"stream_id", x}, {"from_seq", 0}});
  // From here on it reads nothing.

  auto reader = brain();
  ASSERT_TRUE(reader.net_stream_subscribe(y, 0).ok());
  Arrivals arrivals;
  std::atomic<bool> reader_failed{false};
  std::string reader_failure;
  bool hole = false;
  std::size_t received = 0;
  std::thread read_y([&] {
    std::optional<std::uint64_t> last;
    for (;;) {
      auto event = reader.next_event();
      if (!event.ok()) {
        reader_failure = event.error().message;
        reader_failed = true;
        return;
      }
      if (const auto* data = event->get<BrainEvent::StreamData>()) {
        arrivals.note();
        if (last && data->seq != *last + 1) hole = true;
        last = data->seq;
        received += data->data.size();
      }
      if (const auto* end = event->get<NetStreamEof>(); end && end->stream_id == y) return;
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
    if (auto fin = host->send(*y_near, {}, true); !fin.ok() && y_failure.empty()) y_failure = fin.error().message;
  });

  // The stalled stream: large chunks, more than the stalled connection's socket holds.
  const auto started = StallClock::now();
  std::size_t sent_x = 0;
  std::thread send_x([&] {
    for (int i = 0; i < 8; ++i) {
      auto bytes = pattern(60 * 1024, sent_x);
      if (!host->send(*x_near, bytes, false).ok()) break;  // the send bound may elapse meanwhile
      sent_x += bytes.size();
    }
  });

  std::optional<StallClock::time_point> cut_at;
  while (StallClock::now() < started + 60s && !reader_failed.load()) {
    if (peer_hung_up(stalled, 100ms)) {
      cut_at = StallClock::now();
      break;
    }
  }
  // The well-behaved stream goes on after the cut too.
  const std::size_t at_cut = arrivals.count_between(started, StallClock::now());
  for (int i = 0; i < 1000 && arrivals.count_between(started, StallClock::now()) < at_cut + 5 && !reader_failed.load();
       ++i)
    std::this_thread::sleep_for(10ms);
  stop_y = true;
  send_y.join();
  read_y.join();
  send_x.join();

  ASSERT_TRUE(cut_at.has_value()) << "the stalled subscriber was never cut off";
  EXPECT_FALSE(reader_failed.load()) << reader_failure;
  EXPECT_TRUE(y_failure.empty()) << y_failure;
  EXPECT_FALSE(hole);
  EXPECT_EQ(received, sent_y.load());
  const auto wait = arrivals.longest_wait(started, *cut_at);
  EXPECT_LT(wait, ConnWriter::kDefaultWriteBound) << "the other stream's brain was held up";
  EXPECT_GT(arrivals.count_between(started, *cut_at), 0u);

  // Coming back, the brain finds in the ring everything that arrived, from seq 0 on.
  auto back = brain();
  ASSERT_TRUE(back.net_stream_subscribe(x, 0).ok());
  base::Bytes replay;
  std::uint64_t next = 0;
  while (replay.size() < sent_x) {
    auto event = back.next_event();
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (const auto* data = event->get<BrainEvent::StreamData>()) {
      ASSERT_EQ(data->stream_id, x);
      ASSERT_EQ(data->seq, next++);
      replay.insert(replay.end(), data->data.begin(), data->data.end());
    }
  }
  EXPECT_EQ(replay, pattern(replay.size(), 0));
  std::cout << "[stall] stream subscriber cut off " << ms_between(started, *cut_at)
            << " ms after its stream began (writer bound " << ConnWriter::kDefaultWriteBound.count() << " ms); "
            << sent_x << " bytes sent on its stream; the other stream's longest wait meanwhile " << wait.count()
            << " ms\n";
}

}  // namespace
}  // namespace orv::daemon::testing
