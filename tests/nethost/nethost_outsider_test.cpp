// Peers that have not passed admission. A host with a membership source grants a peer only what
// the seed proof needs until the proof has passed, and a peer on the pairing protocol only what
// a ceremony needs: one stream and a small window. Outsiders with fresh keys that start the
// first frame (a proof frame, a pairing Hello), leave it unfinished and try to send megabytes on
// more streams make the host hold almost nothing, and a member's dial and streams go on
// meanwhile.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "net/endpoint.hpp"
#include "net/pairing/meet.hpp"
#include "nethost/nethost.hpp"
#include "support/allocated_bytes.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/subnet_key.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;

constexpr int OUTSIDERS = 40;
constexpr int EXTRA_STREAMS = 2;
constexpr std::size_t EXTRA_BYTES = 2 << 20;
// What one outsider may cost the host and itself together (both ends of its connection live
// in this process): the state of a connection on each side and the proof frame the host reads
// into, well below the megabytes it tries to send.
constexpr std::size_t PER_OUTSIDER = 1 << 20;

// How far an outsider got.
enum class Reach : int {
  Connecting,
  // Its extra streams could not be opened, one round trip after it asked for them.
  Held,
  // Every byte on its extra streams was acknowledged: the host took them.
  Sent,
  // Its connection failed or was closed.
  Refused,
};

struct OutsiderState {
  std::atomic<Reach> reach{Reach::Connecting};
  std::atomic<int> opened{0};
  // The outsider's tasks still running: each holds its connection until it closes.
  std::atomic<int> tasks{0};
};

// Counts a task of the outsider for as long as the task's frame lives.
struct TaskMark {
  explicit TaskMark(std::shared_ptr<OutsiderState> s) : state(std::move(s)) { state->tasks.fetch_add(1); }
  ~TaskMark() { state->tasks.fetch_sub(1); }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
  std::shared_ptr<OutsiderState> state;
};

std::shared_ptr<NetHost> start_guarded_host(const std::string& seed) {
  NetHostConfig c = testsupport::loopback_host_config();
  const std::vector<net::mesh::SubnetKey> keys{testsupport::key("home", seed, 1)};
  c.membership = std::make_shared<net::mesh::MembershipSource>([keys] { return keys; });
  auto host = NetHost::start(std::move(c));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

// Notes how far the outsider got, unless it was already noted.
void reached(OutsiderState& state, Reach reach) {
  Reach connecting = Reach::Connecting;
  state.reach.compare_exchange_strong(connecting, reach);
}

// Opens the extra streams one after the other and writes its bytes on each, then holds the
// connection and its streams (a dropped stream would be reset, and the host would let go of what
// it took on it) until the connection closes.
asio::awaitable<void> send_on_extra_streams(quic::Connection conn, std::shared_ptr<OutsiderState> state,
                                            std::shared_ptr<TaskMark> mark) {
  (void)mark;
  std::vector<quic::BiStream> streams;
  bool sent = true;
  for (int i = 0; i < EXTRA_STREAMS && sent; ++i) {
    auto bi = co_await conn.open_bi();
    if (!bi.ok()) {
      sent = false;
      break;
    }
    state->opened.fetch_add(1);
    streams.push_back(std::move(*bi));
    sent = (co_await streams.back().send.write_all(base::Bytes(EXTRA_BYTES, 0x5a))).ok();
  }
  reached(*state, sent ? Reach::Sent : Reach::Refused);
  (void)co_await conn.closed();
}

// Announces a first frame of the largest length either protocol reads and sends one byte of it,
// then tries to send on more streams.
asio::awaitable<void> play_outsider(quic::Endpoint ep, net::PeerAddress host, std::string alpn,
                                    std::shared_ptr<OutsiderState> state) {
  const TaskMark mark(state);
  auto conn = co_await net::connect_endpoint(ep, std::move(host), std::move(alpn));
  if (!conn.ok()) co_return reached(*state, Reach::Refused);
  auto proof = co_await conn->open_bi();
  if (!proof.ok()) co_return reached(*state, Reach::Refused);
  const base::Bytes header{0x00, 0x01, 0x00, 0x00};
  if (!(co_await proof->send.write_all(header)).ok()) co_return reached(*state, Reach::Refused);
  asio::co_spawn(co_await asio::this_coro::executor,
                 send_on_extra_streams(*conn, state, std::make_shared<TaskMark>(state)), asio::detached);
  // Acknowledged: a round trip later, an open that stream credit allowed has long completed.
  const base::Bytes one{0x01};
  if (!(co_await proof->send.write_all(one)).ok()) co_return reached(*state, Reach::Refused);
  if (state->opened.load() == 0) reached(*state, Reach::Held);
  (void)co_await conn->closed();
}

std::size_t heap_now() { return *testsupport::allocated_bytes(); }

class OutsiderMemory : public ::testing::TestWithParam<std::string_view> {};

TEST_P(OutsiderMemory, UnadmittedPeersMakeTheHostHoldAlmostNothing) {
  const std::string alpn(GetParam());
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "needs a sanitizer's allocator counts";
  auto host = start_guarded_host("member-seed");
  auto member = start_guarded_host("member-seed");
  ASSERT_TRUE(host && member);
  auto rt = base::Runtime::start("outsiders", 2);
  ASSERT_TRUE(rt.ok());
  std::vector<quic::Endpoint> endpoints;
  for (int i = 0; i < OUTSIDERS; ++i) {
    auto ep = (*rt)->block_on(net::bind_endpoint((*rt)->executor(), proto::generate_signing_key(),
                                                 net::RelayChoice::disabled(), true, {alpn},
                                                 net::BindMode::loopback()));
    ASSERT_TRUE(ep.ok()) << ep.error().message;
    endpoints.push_back(std::move(*ep));
  }
  const std::size_t before = heap_now();
  std::vector<std::shared_ptr<OutsiderState>> states;
  for (auto& ep : endpoints) {
    states.push_back(std::make_shared<OutsiderState>());
    asio::co_spawn((*rt)->strand(), play_outsider(ep, testsupport::addr_of(*host), alpn, states.back()),
                   asio::detached);
  }
  auto count = [&](Reach reach) {
    int n = 0;
    for (auto& s : states) n += s->reach.load() == reach ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return count(Reach::Connecting) == 0; }));
  const std::size_t during = heap_now();
  const std::size_t growth = during > before ? during - before : 0;
  std::cout << "[memory] " << OUTSIDERS << " outsiders: " << growth / 1024 << " KiB, held "
            << count(Reach::Held) << ", sent " << count(Reach::Sent) << ", refused " << count(Reach::Refused)
            << "\n";
  EXPECT_EQ(count(Reach::Sent), 0);
  EXPECT_LT(growth, OUTSIDERS * PER_OUTSIDER);
  EXPECT_EQ(host->conn_count(), 0u);

  // Meanwhile a member is admitted, and its stream carries what it is given.
  auto dialed = member->dial(testsupport::addr_of(*host));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  auto stream = member->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(member->send(*stream, base::Bytes(EXTRA_BYTES, 0x33), true).ok());
  EXPECT_TRUE(testsupport::eventually([&] {
    const auto rows = host->list_streams();
    return rows.size() == 1 && rows[0].finished && rows[0].next_seq >= EXTRA_BYTES / (64 << 10);
  }));

  // Closing the endpoints closes every connection, which ends the outsiders' tasks.
  for (auto& ep : endpoints) ep.close();
  EXPECT_TRUE(testsupport::eventually([&] {
    int tasks = 0;
    for (auto& s : states) tasks += s->tasks.load();
    return tasks == 0;
  }));
  endpoints.clear();
  (*rt)->shutdown();
}

INSTANTIATE_TEST_SUITE_P(NetAndPairing, OutsiderMemory,
                         ::testing::Values(net::NET_ALPN, net::pairing::PAIR_ALPN),
                         [](const auto& info) { return info.index == 0 ? "net" : "pairing"; });

}  // namespace
}  // namespace orv::nethost
