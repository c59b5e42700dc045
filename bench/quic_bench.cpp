// Loopback benchmark of the QUIC layer: connect latency and one bulk stream's throughput
// and CPU time. Usage: quic_bench [megabytes=1024] [connects=50] [chunk KiB=8192]
//
// Each write waits for the peer's acknowledgement, so the chunk size sets how often the sender
// stops for a round trip.

#include <sodium.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"

using namespace orv;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Each call draws a new random key, so the two endpoints in bench() have different identities.
// Port 0 lets the system pick a free port, so both can bind on loopback; the client learns the
// server's port from addr().
quic::EndpointConfig config() {
  quic::EndpointConfig cfg;
  randombytes_buf(cfg.secret_key.data(), cfg.secret_key.size());
  cfg.alpns = {"bench/0"};
  cfg.bind = quic::BindAddrs{{quic::IpAddr(asio::ip::address_v4::loopback(), 0)}};
  cfg.relay.kind = quic::RelayMode::Kind::Disabled;
  cfg.publish_local = false;
  return cfg;
}

// User plus system time of the whole process, so both ends of the connection and all threads are
// counted together, and the share of one core can exceed 100%.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Turns an empty accept into an error, so the caller checks one Result for both ways of failing.
asio::awaitable<base::Result<quic::Connection>> accept_one(quic::Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return base::other_error("closed");
  co_return co_await in->accept();
}

asio::awaitable<int> bench(asio::any_io_executor ex, std::size_t megabytes, int connects,
                           std::size_t chunk_kib) {
  auto s = co_await quic::Endpoint::bind(ex, config());
  auto c = co_await quic::Endpoint::bind(ex, config());
  if (!s || !c) {
    std::fprintf(stderr, "bind failed\n");
    co_return 1;
  }
  // Connect latency: handshake to confirmation, one at a time.
  double total_ms = 0;
  for (int i = 0; i < connects; ++i) {
    auto t0 = Clock::now();
    // Both halves must run at once: the handshake needs the accepting side to answer while the
    // connecting side waits.
    auto [cc, sc] = co_await (c->connect(s->addr(), "bench/0") && accept_one(*s));
    if (!cc || !sc) {
      std::fprintf(stderr, "connect failed: %s\n",
                   cc ? sc.error().message.c_str() : cc.error().message.c_str());
      co_return 1;
    }
    // The time is taken before close(), so teardown stays out of the average.
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cc->close(0, "");
  }
  std::printf("connect latency: %.2f ms average over %d connects\n", total_ms / connects, connects);

  auto [cc, sc] = co_await (c->connect(s->addr(), "bench/0") && accept_one(*s));
  if (!cc || !sc) co_return 1;
  const std::size_t chunk = chunk_kib << 10;
  const std::size_t total = megabytes << 20;
  base::Bytes data(chunk, 0xa5);
  auto sender = [&]() -> asio::awaitable<base::Status> {
    auto bi = co_await cc->open_bi();
    if (!bi) co_return std::move(bi).error();
    // Only whole chunks are sent, so the last may pass the total: 10 MiB in 4 MiB chunks sends
    // three, 12 MiB. The report therefore uses the receiver's count.
    for (std::size_t sent = 0; sent < total; sent += chunk)
      if (auto st = co_await bi->send.write_all(data); !st) co_return st;
    // Ends the stream, which is what lets the receiver's loop return its count.
    co_return co_await bi->send.finish();
  };
  auto receiver = [&]() -> asio::awaitable<base::Result<std::size_t>> {
    auto bi = co_await sc->accept_bi();
    if (!bi) co_return std::move(bi).error();
    std::size_t got = 0;
    for (;;) {
      // Two layers: a failed result is a read error, an empty value inside a good one is the end
      // of the stream.
      auto r = co_await bi->recv.read_chunk(65536);
      if (!r) co_return std::move(r).error();
      if (!*r) co_return got;
      got += (*r)->size();
    }
  };
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  // The lambdas capture by reference, so they and the locals they use must live until both
  // coroutines finish.
  auto [st, got] = co_await (sender() && receiver());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  if (!st || !got) {
    std::fprintf(stderr, "transfer failed: %s\n",
                 !st ? st.error().message.c_str() : got.error().message.c_str());
    co_return 1;
  }
  // The size is in MiB (2^20) but the rate in MB (10^6): 1024 MiB in 1 s prints as 1073.7 MB/s.
  std::printf("bulk stream: %zu MiB in %.3f s = %.1f MB/s, CPU %.2f s (%.0f%% of one core), rtt %.0f us\n",
              *got >> 20, secs, static_cast<double>(*got) / secs / 1e6, cpu, 100 * cpu / secs,
              static_cast<double>(cc->rtt().count()) / 1000.0);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before config() draws its keys from libsodium.
  if (sodium_init() < 0) return 1;
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int connects = argc > 2 ? std::atoi(argv[2]) : 50;
  asio::io_context ctx;
  // Keeps run() from returning in the workers, which start before any work is posted.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run(); });
  std::size_t chunk_kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8192;
  // A zero chunk, also the result of text that is no number, would keep the sender's loop from
  // ever advancing.
  if (chunk_kib == 0) chunk_kib = 8192;
  auto wrapped = [](asio::any_io_executor ex, std::size_t mb, int n,
                    std::size_t kib) -> asio::awaitable<std::optional<int>> {
    co_return co_await bench(ex, mb, n, kib);
  };
  // The strand keeps sender and receiver from running at the same moment on the two workers, while
  // the endpoints get the plain context executor.
  auto fut = asio::co_spawn(asio::make_strand(ctx),
                            wrapped(ctx.get_executor(), megabytes, connects, chunk_kib), asio::use_future);
  int code = fut.get().value_or(1);
  guard.reset();
  // Makes run() return even if handlers are still pending, so the joins can finish.
  ctx.stop();
  for (auto& w : workers) w.join();
  return code;
}
