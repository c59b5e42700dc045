#pragma once
// The heap memory a test program holds right now, as the sanitizer's allocator counts it: live
// allocations only, so the quarantine of freed blocks, which distorts RSS under AddressSanitizer,
// does not count. None in a build without a sanitizer's allocator.

#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_TEST_ALLOCATOR_COUNTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_TEST_ALLOCATOR_COUNTS 1
#endif
#endif

#ifdef ORV_TEST_ALLOCATOR_COUNTS
// Declared here as sanitizer/allocator_interface.h does: g++ ships the runtime, not the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orv::testsupport {

inline std::optional<std::size_t> allocated_bytes() {
#ifdef ORV_TEST_ALLOCATOR_COUNTS
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

}  // namespace orv::testsupport
