// The table-driven base64 paths against a plain one-symbol-at-a-time reference.

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace orv::base {
namespace {

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes, highest first. "foo"
// is 0x666f6f, which splits into 25, 38, 61 and 47: "Zm9v".
std::string reference_encode(const Bytes& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 63]);
  }
  // One byte left over fills 8 of the 12 bits of two symbols, so the low four bits of the second
  // are zero: 'f' gives 25 and 32, "Zg==". Two bytes left over fill 16 of 18 bits and need one
  // '='.
  if (bytes.size() - i == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Lengths 0 to 299 end in each possible remainder, 0, 1 or 2 bytes, many times over, and so reach
// both the bulk and the tail handling.
TEST(Base64Tables, EveryLengthAndByteMatchesTheReference) {
  for (std::size_t len = 0; len < 300; ++len) {
    Bytes data(len);
    // 151 is odd, so i * 151 passes through all 256 byte values before it repeats. The len term
    // shifts the pattern, so different lengths see different groups.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>((i * 151 + len * 7) & 0xFF);
    std::string text = b64_encode(data);
    EXPECT_EQ(text, reference_encode(data)) << len;
    auto back = b64_decode(text);
    ASSERT_TRUE(back.ok()) << len << ": " << back.error().message;
    EXPECT_EQ(*back, data) << len;
  }
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(b64_encode(all), reference_encode(all));
}

TEST(Base64Tables, InvalidSymbolInsideALongTextNamesItsOffset) {
  std::string text = b64_encode(Bytes(3000, 0x41));
  // 3000 bytes make 4000 symbols without padding. Offsets 0 to 3 try each place in the first
  // group, 1001 and 2002 fall in the middle, and 3995 is the last symbol of the group before the
  // final one.
  for (std::size_t at : {0u, 1u, 2u, 3u, 1001u, 2002u, 3995u}) {
    std::string bad = text;
    bad[at] = '*';
    auto decoded = b64_decode(bad);
    ASSERT_FALSE(decoded.ok()) << at;
    EXPECT_EQ(decoded.error().message, "Invalid symbol 42, offset " + std::to_string(at) + ".") << at;
  }
  // Two bad symbols in one group: the first one is named.
  std::string two = text;
  // Offsets 9 and 10 both lie in the group from 8 to 11. 33 is the code of '!', so the message
  // must not name the '*' after it.
  two[9] = '!';
  two[10] = '*';
  auto decoded = b64_decode(two);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "Invalid symbol 33, offset 9.");
}

}  // namespace
}  // namespace orv::base
