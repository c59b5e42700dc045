// A session's info.json.

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "store/info.hpp"

// Text that parse_info refuses passes; a record it accepts must be written by info_text and parse
// back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  fuzz::check_store_text(fuzz::input_text(data, size), store::parse_info, store::info_text);
  return 0;
}
