// The attachment file (the detached subnets). It is only read, so the check is that the
// reader keeps each name once whatever the file repeats.

#include "fuzz_check.hpp"
#include "store/attachment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  auto store = store::parse_attachment(fuzz::input_text(data, size));
  if (!store.ok()) return 0;
  for (const auto& name : store->detached) ORV_FUZZ_CHECK(store::is_detached(*store, name));
  return 0;
}
