// The subnet store file, and the seeds its records carry.

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "store/subnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  const auto text = fuzz::input_text(data, size);
  fuzz::check_store_text(text, store::parse_subnets, store::subnets_text);
  auto subnets = store::parse_subnets(text);
  if (!subnets.ok()) return 0;
  for (const auto& record : subnets->subnets) {
    auto seed = store::subnet_seed(record);
    // A record can parse and still yield no seed; that ends only this record's checks, and the
    // later records are still tried.
    if (!seed) continue;
    auto again = store::parse_seed_hex(store::seed_to_hex(*seed));
    ORV_FUZZ_CHECK(again && *again == *seed);
    // The result is dropped, so a refused text is no failure here.
    if (record.prev_seed_hex) (void)store::parse_seed_hex(*record.prev_seed_hex);
  }
  return 0;
}
