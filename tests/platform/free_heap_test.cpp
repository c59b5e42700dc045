#include "platform/free_heap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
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

// The page faults a fresh thread takes while it writes 1024 blocks of 8 KiB that it keeps, as a
// receiving thread keeps the frames of the packets it took in; with `ahead`, the thread counts
// each block and puts its arena ahead after every 4, as it would after each batch of packets.
constexpr int KEPT_BLOCKS = 1024;

long faults_writing_kept_blocks(bool ahead) {
  constexpr std::size_t BLOCK = 8 * 1024;
  long faults = 0;
  std::thread thread([&] {
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < KEPT_BLOCKS; ++i) {
      kept.emplace_back(new char[BLOCK]);
      rusage before{};
      ::getrusage(RUSAGE_THREAD, &before);
      std::memset(kept.back().get(), 0x5a, BLOCK);
      rusage after{};
      ::getrusage(RUSAGE_THREAD, &after);
      faults += after.ru_minflt - before.ru_minflt;
      if (!ahead) continue;
      note_kept_block(BLOCK);
      if (i % 4 == 3) keep_arena_ahead();
    }
  });
  thread.join();
  return faults;
}

// A thread that keeps what it allocates grows its arena for good: each block comes in fresh
// pages, which it faults in as it writes them (about one fault a block: allocating it wrote the
// header after it, in its other page), unless the arena was put ahead of it. Ahead, only the
// blocks before the first look fault: a few dozen.
TEST(KeepArenaAhead, BlocksAThreadKeepsFindTheirPagesWrittenAhead) {
  ORV_SKIP_UNDER_SANITIZERS("a sanitizer's allocator hands out blocks of its own");
  bound_free_heap();
  const long without = faults_writing_kept_blocks(false);
  const long with = faults_writing_kept_blocks(true);
  EXPECT_GT(without, KEPT_BLOCKS / 2) << "the blocks came in written pages without the arena ahead";
  EXPECT_LT(with, KEPT_BLOCKS / 8) << without << " faults without the arena ahead";
}

}  // namespace
}  // namespace orv::platform
