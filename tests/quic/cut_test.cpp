// Operations cut short: dials, handshake waits, opens, reads, writes and close waits cancelled
// by a timeout at random points, their endpoint dropped at once or closed while they still
// wait. Every one completes or is dropped, and
// nothing touches freed memory (the test's worth is under the sanitizers).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <random>

#include "base/runtime.hpp"
#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Accepts and echoes every stream until the endpoint closes.
asio::awaitable<void> echo_stream(BiStream bi) {
  for (;;) {
    auto chunk = co_await bi.recv.read_chunk(65536);
    if (!chunk || !*chunk) co_return;
    if (!co_await bi.send.write_all(std::move(**chunk))) co_return;
  }
}

asio::awaitable<void> echo_conn(Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
  }
}

asio::awaitable<void> echo_server(Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto incoming = co_await ep.accept())
    asio::co_spawn(ex, echo_conn(std::move(*incoming)), asio::detached);
}

// One session through every kind of operation; any failure ends it.
asio::awaitable<Status> session(Endpoint ep, EndpointAddr to) {
  auto conn = co_await ep.connect(to, "test/0");
  if (!conn) co_return std::move(conn).error();
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::move(bi).error();
  base::Bytes data(20000, 0x61);
  if (auto st = co_await bi->send.write_queued(base::Bytes(data)); !st) co_return st;
  if (auto st = co_await bi->send.write_all(data); !st) co_return st;
  auto back = co_await bi->recv.read_exact(2 * data.size());
  if (!back) co_return std::move(back).error();
  conn->close(0, "done");
  (void)co_await conn->closed();
  co_return base::ok();
}

// A dial nobody answers: only the handshake wait can end it.
asio::awaitable<Status> silent_dial(Endpoint ep) {
  EndpointAddr silent;
  silent.id = endpoint_id_of(fresh_key());
  silent.add(IpAddr(asio::ip::address_v4::loopback(), 9));
  auto conn = co_await ep.connect(silent, "test/0");
  if (!conn) co_return std::move(conn).error();
  co_return base::ok();
}

// Runs `op` under a timeout as a task of its own strand, as the runtime runs its tasks: the
// timer fires on the task's strand while the endpoint's strand completes the operation on
// the other worker.
std::future<std::optional<Status>> cut_after(TestRuntime& rt, std::chrono::microseconds limit,
                                             asio::awaitable<Status> op) {
  return asio::co_spawn(rt.strand(), base::with_timeout(limit, std::move(op)), asio::use_future);
}

bool ready_in_time(std::future<std::optional<Status>>& f) {
  return f.wait_for(testsupport::PEER_DEADLINE) == std::future_status::ready;
}

TEST(QuicCut, OperationsCutAtRandomPointsWithTheirEndpointDropped) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  asio::co_spawn(rt.executor(), echo_server(server), asio::detached);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> cut_us(0, 30000);
  int completed = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::future<std::optional<Status>>> ops;
    {
      auto ep = bind_or_die(rt, loopback_config());
      for (int i = 0; i < 3; ++i)
        ops.push_back(cut_after(rt, std::chrono::microseconds(cut_us(rng)), session(ep, server.addr())));
      ops.push_back(cut_after(rt, std::chrono::microseconds(cut_us(rng)), silent_dial(ep)));
      // Every round drops its handle at once, leaving the operations' own references; half
      // the rounds also close the endpoint under them while they wait.
      if (round % 2 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(cut_us(rng) / 4));
        ep.close();
      }
    }
    for (auto& f : ops) {
      ASSERT_TRUE(ready_in_time(f)) << "round " << round;
      auto r = f.get();
      if (r && r->ok()) ++completed;
    }
  }
  // The server still serves.
  auto ep = bind_or_die(rt, loopback_config());
  auto last = rt.run(session(ep, server.addr()));
  EXPECT_TRUE(last.ok()) << last.error().message;
  RecordProperty("completed_sessions", completed);
  server.close();
}

}  // namespace
}  // namespace orv::quic
