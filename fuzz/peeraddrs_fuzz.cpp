// The peer address store file.

#include "fuzz_check.hpp"
#include "json_roundtrip.hpp"
#include "store/peeraddrs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  // An accepted value that peer_addrs_text loses or alters makes the second parse differ, which
  // aborts the run.
  fuzz::check_store_text(fuzz::input_text(data, size), store::parse_peer_addrs, store::peer_addrs_text);
  return 0;
}
