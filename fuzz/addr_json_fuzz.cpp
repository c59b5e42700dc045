// The endpoint address in its JSON form, as the QUIC layer and the network side read it.

#include "fuzz_check.hpp"
#include "net/endpoint.hpp"
#include "quic/addr_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  const auto text = fuzz::input_text(data, size);
  auto addr = quic::addr_from_json_text(text);
  auto peer = net::peer_address_from_json_text(text);
  // The network side's reader is the same rule as the layer's.
  ORV_FUZZ_CHECK(addr.ok() == peer.ok());
  if (!addr.ok()) return 0;
  ORV_FUZZ_CHECK(*peer == *addr);
  (void)quic::addr_debug(*addr);
  // Written back, the address reads the same from the value and from its text.
  const auto json = quic::addr_to_json(*addr);
  auto from_value = quic::addr_from_json(json);
  ORV_FUZZ_CHECK(from_value.ok() && *from_value == *addr);
  auto written = base::dump_json(json);
  ORV_FUZZ_CHECK(written.ok());
  auto from_text = quic::addr_from_json_text(*written);
  ORV_FUZZ_CHECK(from_text.ok() && *from_text == *addr);
  ORV_FUZZ_CHECK(net::peer_address_to_json(*addr) == json);
  return 0;
}
