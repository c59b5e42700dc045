// The seed push message that follows a seed proof.

#include "fuzz_check.hpp"
#include "net/mesh/seed_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  auto items = orv::net::mesh::decode_seed_push(fuzz::input_bytes(data, size));
  if (!items) return 0;
  // The message must be taken whole, so what decodes encodes back to the same bytes.
  ORV_FUZZ_CHECK(encode_seed_push(*items) == base::Bytes(data, data + size));
  return 0;
}
