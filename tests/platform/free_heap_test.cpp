#include "platform/free_heap.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/eventually.hpp"
#include "support/process_usage.hpp"
#include "support/sanitizers.hpp"

namespace orv::platform {
namespace {

constexpr std::size_t BLOCK_BYTES = 16 * 1024;
constexpr std::size_t BURST_BYTES = 48u << 20;

// Blocks written to, one in eight of which stay: what the others leave free is scattered among
// blocks in use, where no arena's top can give it back, as a large decoded document leaves it.
struct Burst {
  std::vector<std::unique_ptr<char[]>> kept;

  // Frees the rest and tells `trimmer`; the resident bytes just before the free.
  std::size_t free_most(HeapTrimmer& trimmer) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t made = 0; made < BURST_BYTES; made += BLOCK_BYTES) {
      blocks.emplace_back(new char[BLOCK_BYTES]);
      std::memset(blocks.back().get(), 0x5a, BLOCK_BYTES);
    }
    const std::size_t resident = testsupport::resident_bytes();
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (i % 8 == 0) kept.push_back(std::move(blocks[i]));
    blocks.clear();
    trimmer.freed(BURST_BYTES);
    return resident;
  }
};

// What a burst freed goes back although nothing comes after it, and so does what a second burst
// freed while the trimmer waited after its first walk: that count is not lost, its walk only
// waits for the spacing.
TEST(HeapTrimmer, EachBurstsFreedBlocksGoBackWithNothingAfterIt) {
  ORV_SKIP_UNDER_SANITIZERS("a sanitizer's allocator keeps freed memory in its own quarantine");
  bound_free_heap();
  HeapTrimmer trimmer;
  for (std::uint64_t burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    Burst blocks;
    const std::size_t full = blocks.free_most(trimmer);
    std::size_t now = 0;
    const bool back = testsupport::eventually([&] {
      now = testsupport::resident_bytes();
      return trimmer.walks() >= burst && now + BURST_BYTES / 2 <= full;
    });
    EXPECT_TRUE(back) << (full >> 20) << " MiB resident before the free, " << (now >> 20) << " MiB after, "
                      << trimmer.walks() << " walks";
  }
}

}  // namespace
}  // namespace orv::platform
