// A subnet's registry file.

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "net/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  fuzz::check_store_text(fuzz::input_text(data, size), net::parse_registry, net::registry_text);
  return 0;
}
