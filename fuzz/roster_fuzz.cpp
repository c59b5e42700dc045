// The roster store file.

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "store/roster.hpp"

// libFuzzer keeps non-zero return values for its own use, so every input ends in 0, refused or
// not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  fuzz::check_store_text(fuzz::input_text(data, size), store::parse_roster, store::roster_text);
  return 0;
}
