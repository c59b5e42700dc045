// A QUIC endpoint's datagram intake: a sequence of datagrams from a few loopback source
// addresses, each handed to the endpoint through the function its socket reads feed, on its
// strand, in batches as a socket read ends them. Whatever the datagrams hold, the endpoint
// takes them without a crash, then closes and lets go of everything it held.
//
// Input: records of one control byte (low two bits: the source, 0 to 2; bit 2: the socket read
// ends after this datagram), a two-byte big-endian length and that many bytes (fewer at the end).

#include <sodium.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_check.hpp"
#include "quic/endpoint.hpp"
#include "quic/endpoint_core.hpp"

namespace {

using namespace orv;

constexpr std::size_t SOURCES = 3;

// One thread drives everything, so a run depends on its input alone.
struct World {
  asio::io_context ctx;
  // The sources are sockets of our own, so whatever the endpoint answers stays on loopback.
  std::vector<asio::ip::udp::socket> sources;
  std::array<sockaddr_storage, SOURCES> addrs{};
  std::array<socklen_t, SOURCES> addrlens{};

  World() {
    if (sodium_init() < 0) std::abort();
    for (std::size_t i = 0; i < SOURCES; ++i) {
      auto& s = sources.emplace_back(ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      s.non_blocking(true);
      addrlens[i] = quic::detail::from_ip_addr(s.local_endpoint(), addrs[i]);
    }
  }

  // Runs what is ready until nothing is left to run.
  void settle() {
    ctx.restart();
    while (ctx.poll() > 0) ctx.restart();
  }

  void drain_sources() {
    std::array<std::uint8_t, 65536> buf;
    for (auto& s : sources) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      while (!ec) s.receive_from(asio::buffer(buf), from, 0, ec);
    }
  }

  quic::Endpoint bind() {
    quic::EndpointConfig cfg;
    for (std::size_t i = 0; i < cfg.secret_key.size(); ++i)
      cfg.secret_key[i] = static_cast<std::uint8_t>(i + 1);
    cfg.alpns = {"orv-core/net/0"};
    cfg.bind.addrs = {quic::IpAddr(asio::ip::address_v4::loopback(), 0)};
    cfg.relay.kind = quic::RelayMode::Kind::Disabled;
    cfg.no_address_lookup = true;
    std::optional<base::Result<quic::Endpoint>> bound;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { bound = co_await quic::Endpoint::bind(ctx.get_executor(), cfg); },
        asio::detached);
    settle();
    ORV_FUZZ_CHECK(bound && bound->ok());
    return std::move(*bound).value();
  }
};

World& world() {
  static World w;
  return w;
}

struct Datagram {
  std::size_t source = 0;
  bool ends_read = false;
  std::vector<std::uint8_t> bytes;
};

std::vector<Datagram> parse(const std::uint8_t* data, std::size_t size) {
  std::vector<Datagram> out;
  std::size_t pos = 0;
  while (pos < size && out.size() < 64) {
    Datagram d;
    d.source = (data[pos] & 3u) % SOURCES;
    d.ends_read = (data[pos] & 4u) != 0;
    ++pos;
    std::size_t len = 0;
    for (int i = 0; i < 2 && pos < size; ++i) len = (len << 8) | data[pos++];
    len = std::min(len, size - pos);
    d.bytes.assign(data + pos, data + pos + len);
    pos += len;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  auto datagrams = parse(data, size);
  {
    auto endpoint = w.bind();
    auto core = quic::detail::core_of(endpoint);
    ORV_FUZZ_CHECK(core != nullptr);
    asio::post(core->strand, [&w, core, &datagrams] {
      for (auto& d : datagrams) {
        core->on_datagram(0, reinterpret_cast<const sockaddr*>(&w.addrs[d.source]), w.addrlens[d.source],
                          d.bytes.data(), d.bytes.size());
        if (d.ends_read) core->end_batch();
      }
      core->end_batch();
    });
    w.settle();
    w.drain_sources();
  }
  // The last handle is gone: the endpoint closes and everything it held is let go.
  w.settle();
  w.drain_sources();
  return 0;
}
