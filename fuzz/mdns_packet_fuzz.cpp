// A multicast-DNS packet from the local network, as the address lookup receives it: the reader
// never crashes and keeps what it reads within its bounds, every record it keeps is written
// back and read again unchanged, and an endpoint's lookup (responder, querier and cache, on a
// fake socket) takes the packet without growing past its bounds.

#include <sodium.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>

#include "fuzz_check.hpp"
#include "quic/mdns_agent.hpp"
#include "quic/mdns_wire.hpp"

namespace {

using namespace orv;
using namespace orv::quic::detail;

struct World {
  asio::io_context ctx;
  Strand strand{asio::make_strand(asio::any_io_executor(ctx.get_executor()))};
  std::size_t sent = 0;
  std::shared_ptr<mdns::Agent> agent;
  World() {
    if (sodium_init() < 0) std::abort();
    quic::SecretKey key{};
    key[0] = 1;
    agent = std::make_shared<mdns::Agent>(
        strand, quic::endpoint_id_of(key),
        [] { return std::vector<quic::IpAddr>{*quic::parse_ip_addr("192.0.2.1:7777")}; },
        [this](base::ByteView) { ++sent; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  auto packet = fuzz::input_bytes(data, size);
  auto m = mdns::parse(packet);
  if (m) {
    ORV_FUZZ_CHECK(m->questions.size() <= mdns::MAX_QUESTIONS);
    ORV_FUZZ_CHECK(m->records.size() <= mdns::MAX_RECORDS);
    for (const auto& r : m->records) {
      ORV_FUZZ_CHECK(r.addrs.size() <= mdns::MAX_RECORD_ADDRS);
      for (const auto& a : r.addrs) ORV_FUZZ_CHECK(mdns::advertisable(a));
      auto again = mdns::parse(mdns::encode_response(r));
      ORV_FUZZ_CHECK(again && again->records.size() == 1 && again->records[0] == r);
    }
  }
  world.agent->on_packet(packet);
  world.ctx.poll();
  ORV_FUZZ_CHECK(world.agent->cache().size() <= mdns::AnswerCache::MAX_ENTRIES);
  return 0;
}
