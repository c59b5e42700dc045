#pragma once
// Shared helpers of the QUIC layer's tests: a two-worker runtime, coroutines run with a
// deadline (a hang fails the test instead of blocking it), fresh keys, loopback endpoints, and
// one ping answered by a peer found by its id alone.

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "quic/endpoint.hpp"
#include "support/eventually.hpp"

namespace orv::quic::testing {

class TestRuntime {
 public:
  TestRuntime() : guard_(ctx_.get_executor()) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        ctx_.run();
        ++finished_;
      });
  }
  // Lets the closes that dropped handles posted run to the end, so nothing is left behind
  // for the leak checker; stops the context when they take longer than a peer may.
  ~TestRuntime() {
    guard_.reset();
    (void)testsupport::eventually([&] { return finished_.load() == 2; });
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::any_io_executor strand() { return asio::make_strand(ctx_); }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    // Wrapped in an optional: co_spawn's future needs a default-constructible value.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto fut = asio::co_spawn(strand(), wrapped(std::move(op)), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "test operation exceeded its %llds deadline\n",
                   static_cast<long long>(deadline.count()));
      std::fflush(stderr);
      std::abort();
    }
    return std::move(*fut.get());
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

inline SecretKey fresh_key() {
  if (sodium_init() < 0) std::abort();
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

inline EndpointConfig loopback_config(std::vector<std::string> alpns = {"test/0"}) {
  EndpointConfig cfg;
  cfg.secret_key = fresh_key();
  cfg.alpns = std::move(alpns);
  cfg.bind = BindAddrs::loopback();
  cfg.relay.kind = RelayMode::Kind::Disabled;
  cfg.no_address_lookup = true;
  return cfg;
}

inline Endpoint bind_or_die(TestRuntime& rt, EndpointConfig cfg) {
  auto ex = rt.executor();
  auto r = rt.run(Endpoint::bind(ex, std::move(cfg)));
  if (!r) {
    std::fprintf(stderr, "bind failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Accepts one incoming connection and completes its handshake.
inline asio::awaitable<base::Result<Connection>> accept_one(Endpoint ep) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return base::other_error("endpoint closed");
  co_return co_await incoming->accept();
}

// A connected pair: client side first.
struct Pair {
  Connection client;
  Connection server;
};

inline asio::awaitable<base::Result<Pair>> connect_pair(Endpoint client, Endpoint server, std::string alpn) {
  using namespace asio::experimental::awaitable_operators;
  auto [c, s] = co_await (client.connect(server.addr(), alpn) && accept_one(server));
  if (!c) co_return std::move(c).error();
  if (!s) co_return std::move(s).error();
  co_return Pair{std::move(c).value(), std::move(s).value()};
}

// Accepts one connection and answers the "ping" of its one stream with "pong", then waits for
// the peer to close it: 0, or the number of the step that failed.
inline asio::awaitable<int> answer_one_ping(Endpoint ep) {
  auto conn = co_await accept_one(ep);
  if (!conn) co_return 2;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return 3;
  auto got = co_await bi->recv.read_to_end(100);
  if (!got || base::as_text(*got) != "ping") co_return 4;
  auto pong = base::to_bytes("pong");
  if (!co_await bi->send.write_all(pong)) co_return 5;
  if (!co_await bi->send.finish()) co_return 6;
  (void)co_await conn->closed();
  co_return 0;
}

// Dials `id` with no address, so a lookup must find it, sends "ping" and returns the answer.
inline asio::awaitable<base::Result<std::string>> ping_by_id(Endpoint client, EndpointId id) {
  EndpointAddr bare;
  bare.id = id;
  auto conn = co_await client.connect(bare, "test/0");
  if (!conn) co_return std::move(conn).error();
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::move(bi).error();
  auto p = base::to_bytes("ping");
  if (auto st = co_await bi->send.write_final(p); !st) co_return st.error();
  auto got = co_await bi->recv.read_to_end(100);
  if (!got) co_return std::move(got).error();
  conn->close(0, "done");
  co_return std::string(base::as_text(*got));
}

// Two loopback endpoints of a test's own runtime and one connection between them, both sides
// handshaken; a pair that cannot connect fails the test program at once.
struct Conns {
  TestRuntime rt;
  Endpoint server_ep;
  Endpoint client_ep;
  Connection client;
  Connection server;
  explicit Conns(EndpointConfig server_cfg = loopback_config(),
                 EndpointConfig client_cfg = loopback_config()) {
    server_ep = bind_or_die(rt, std::move(server_cfg));
    client_ep = bind_or_die(rt, std::move(client_cfg));
    auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
    if (!pair) {
      ADD_FAILURE() << pair.error().message;
      std::abort();
    }
    client = pair->client;
    server = pair->server;
  }
};

}  // namespace orv::quic::testing
