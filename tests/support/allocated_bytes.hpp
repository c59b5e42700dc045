#pragma once
// The heap memory a test program holds right now, as the sanitizer's allocator counts it: live
// allocations only, so the quarantine of freed blocks, which distorts RSS under AddressSanitizer,
// does not count. None in a build without a sanitizer's allocator.

#include <cstddef>
#include <optional>

#include "support/sanitizers.hpp"

#ifdef ORV_TEST_UNDER_SANITIZER
// Declared here as sanitizer/allocator_interface.h does: g++ ships the runtime, not the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orv::testsupport {

inline std::optional<std::size_t> allocated_bytes() {
#ifdef ORV_TEST_UNDER_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

}  // namespace orv::testsupport
