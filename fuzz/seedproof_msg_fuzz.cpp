// The seed-proof exchange's offer and proof messages.

#include "fuzz_check.hpp"
#include "net/mesh/seedproof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  auto msg = net::mesh::decode_proof_msg(fuzz::input_bytes(data, size));
  if (!msg) return 0;
  // Each message kind takes its whole body, so what decodes encodes back to the same bytes.
  const base::Bytes body = net::mesh::encode_proof_msg(*msg);
  ORV_FUZZ_CHECK(body == base::Bytes(data, data + size));
  return 0;
}
