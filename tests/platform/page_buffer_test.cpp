/*
 * Checks a move-only style of ownership over mapped memory: size, writability, transfer and
 * release. The mapping counter is compared before and after, since other code in the process may
 * have raised it already.
 */
#include "platform/page_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace orv::platform {
namespace {

TEST(PageBuffer, IsWritableToItsLastByteAndCountsItsMapping) {
  const auto before = PageBuffer::mappings_made();
  // 12289 bytes reach one byte into a fourth 4096-byte page, yet size() must report the request,
  // not whole pages.
  auto buffer = PageBuffer::make(3 * 4096 + 1);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer.size(), 3u * 4096 + 1);
  std::memset(buffer.data(), 0x5a, buffer.size());
  EXPECT_EQ(buffer.data()[buffer.size() - 1], 0x5a);
  EXPECT_EQ(PageBuffer::mappings_made(), before + 1);
}

TEST(PageBuffer, NoBytesIsNoMapping) {
  const auto before = PageBuffer::mappings_made();
  auto buffer = PageBuffer::make(0);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(PageBuffer::mappings_made(), before);
}

TEST(PageBuffer, MovesOwnershipAndResetsOnce) {
  auto first = PageBuffer::make(4096);
  std::uint8_t* const at = first.data();
  PageBuffer second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.data(), at);
  PageBuffer third = PageBuffer::make(8192);
  // The target already owns 8192 bytes, so the assignment replaces a live buffer and its size
  // drops to 4096.
  third = std::move(second);
  EXPECT_EQ(third.data(), at);
  EXPECT_EQ(third.size(), 4096u);
  third.reset();
  EXPECT_FALSE(third);
  third.reset();
  EXPECT_EQ(third.size(), 0u);
}

}  // namespace
}  // namespace orv::platform
