// A subnet's registry file, and the list of evicted keys the registry host keeps beside it.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "net/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  const auto text = fuzz::input_text(data, size);
  fuzz::check_store_text(text, net::parse_registry, net::registry_text);
  // The evicted-keys file: a JSON array of key texts.
  auto json = base::parse_json(text);
  if (json.ok()) fuzz::check_record<std::vector<std::string>>(*json);
  return 0;
}
