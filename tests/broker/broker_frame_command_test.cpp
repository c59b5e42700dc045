// A frame's room in the frame budget is held while the frame arrives and is decoded, not while
// its command runs: large "net-dial" commands that wait for a silent peer keep no brain's later
// frame out, small or large, and what the budget holds never passes its limit meanwhile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "net/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "platform/fd_io.hpp"
#include "proto/identity.hpp"
#include "quic/types.hpp"
#include "support/brain_connect.hpp"
#include "support/eventually.hpp"
#include "support/loopback_host_config.hpp"
#include "support/short_sender.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker::frame_command_testing {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIAL = 1u << 20;  // each dial's frame, its length included
constexpr std::chrono::milliseconds OP_BOUND = 8s;
constexpr std::chrono::milliseconds FRAME_BOUND = 3s;

std::atomic<int> g_socket_counter{0};

// The room a counted frame of `frame` bytes, its length included, holds while it arrives and is
// decoded.
std::size_t room(std::size_t frame) { return ipc::FrameReader::room_for(frame - 4); }

// A frame of `frame` bytes, its length included, of the envelope `kind` whose payload is
// `payload` with a field "pad" that makes up the size.
std::string padded_frame(const std::string& kind, Json payload, std::size_t frame) {
  payload["pad"] = "";
  Json envelope{{"protocol_version", 1}, {"kind", kind}, {"payload", payload}};
  const std::size_t bare = base::dump_json(envelope)->size();
  payload["pad"] = std::string(frame - 4 - bare, 'p');
  envelope["payload"] = payload;
  const std::string body = *base::dump_json(envelope);
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

struct CommandCase {
  const char* name;
  std::size_t honest;  // the honest brain's "sessions" frame, its length included
};

class BrokerFrameCommandTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_.emplace("ORV_HOME", dir_.path().string());
    nethost::NetHostConfig config = testsupport::loopback_host_config();
    config.op_timeout = OP_BOUND;
    auto host = nethost::NetHost::start(config);
    ASSERT_TRUE(host.ok()) << host.error().message;
    host_ = *host;
    name_ = "orv-frame-command-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(g_socket_counter++) + ".sock";
    auto bound = Broker::bind(name_, dir_.path() / "effects.log", host_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    broker_ = ServedBroker(*bound);
  }
  void TearDown() override { broker_.stop(); }

  platform::LocalStream raw() {
    auto connected = ipc::transport::connect(name_);
    EXPECT_TRUE(connected.ok());
    return std::move(connected).value();
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::ScopedEnv> home_;
  std::shared_ptr<nethost::NetHost> host_;
  std::string name_;
  ServedBroker broker_;  // last: it ends before its host is let go
};

TEST_P(BrokerFrameCommandTest, FramesBehindDialsThatWaitAreAnsweredAndTheBudgetHoldsNoMore) {
  const CommandCase& c = GetParam();
  constexpr int DIALS = 2;
  // Room for one dial's frame and decoding at a time, and a share for the honest small frame.
  const std::size_t share = room(256 * 1024);
  const std::size_t limit = room(DIAL) + share;
  broker_->frame_budget().set_limit(limit, share);
  broker_->set_frame_bound(FRAME_BOUND);
  auto& budget = broker_->frame_budget();

  // Peers at ports that never answer, one for each dial: each dial waits its bound, and its
  // peer's socket shows when it began.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> silent;
  std::vector<std::string> frames;
  for (int i = 0; i < DIALS; ++i) {
    silent.push_back(std::make_unique<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    quic::EndpointAddr peer;
    peer.id = proto::generate_signing_key().public_key.bytes;
    peer.add(silent.back()->local_endpoint());
    frames.push_back(
        padded_frame("net-dial", Json{{"addr", net::peer_address_to_json(peer)}, {"op_id", i + 1}}, DIAL));
  }

  // What the budget holds, as often as it can be looked at, until the honest frame is answered.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const std::size_t held = budget.held();
      if (held > most.load()) most = held;
      std::this_thread::yield();
    }
  });

  // Every dial stops a byte short, and is completed as soon as it was read that far.
  std::vector<std::unique_ptr<testsupport::ShortSender>> dials;
  for (const auto& frame : frames)
    dials.push_back(std::make_unique<testsupport::ShortSender>(raw(), base::as_bytes(frame).first(DIAL - 1)));
  ASSERT_TRUE(testsupport::eventually([&] {
    const int done = testsupport::count_done(dials);
    return done > 0 && budget.waiting() + static_cast<std::size_t>(done) == DIALS;
  })) << budget.waiting()
      << " waiting";
  std::atomic<bool> finishing{true};
  std::thread finisher([&] {
    std::vector<bool> finished(dials.size(), false);
    while (finishing.load()) {
      for (std::size_t i = 0; i < dials.size(); ++i) {
        if (finished[i] || !dials[i]->done.load()) continue;
        (void)platform::write_all(dials[i]->stream.fd(), base::as_bytes(frames[i]).last(1));
        finished[i] = true;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  // The honest brain's frame begins once every dial is under way; they wait longer than its bound.
  ASSERT_TRUE(testsupport::eventually([&] {
    return std::all_of(silent.begin(), silent.end(), [](const auto& s) { return s->available() > 0; });
  }));
  auto honest = testsupport::connect_brain(name_, testsupport::PEER_DEADLINE);
  const std::string request = testsupport::sessions_request(c.honest);
  const auto sent = Clock::now();
  const bool wrote = platform::write_all(honest.stream().fd(), base::as_bytes(request)).ok();
  auto answer = honest.next_event();
  const auto took = Clock::now() - sent;
  sampling = false;
  sampler.join();
  finishing = false;
  finisher.join();
  std::cout << "[command] " << c.name << ": answered "
            << (answer.ok() ? "" : "not (" + answer.error().message + ") ") << "after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; at most "
            << most.load() << " bytes held (limit " << limit << ")\n";
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(answer.ok()) << c.name << ": the honest frame was kept out: " << answer.error().message;
  EXPECT_NE(answer->get<ipc::BrainEvent::Sessions>(), nullptr);
  EXPECT_LE(most.load(), limit) << c.name;
  // The dials still wait for their peer, and hold nothing of the budget.
  EXPECT_TRUE(testsupport::eventually([&] { return budget.held() == 0 && budget.waiting() == 0; }))
      << budget.held() << " held, " << budget.waiting() << " waiting";
  // Each is answered at its bound.
  for (const auto& dial : dials) {
    auto reply = ipc::read_frame(dial->stream);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->kind, "error");
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, BrokerFrameCommandTest,
                         ::testing::Values(CommandCase{"a 200 KiB frame in the small share", 200 * 1024},
                                           CommandCase{"a 1 MiB frame", DIAL}),
                         [](const auto& info) {
                           return std::string(info.param.honest == DIAL ? "Large" : "Small");
                         });

}  // namespace
}  // namespace orv::broker::frame_command_testing
