/*
 * Pins the hex functions: encoding writes lowercase, decoding takes either case, and malformed
 * text fails with an exact message that names the character and its position.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace orv::base {
namespace {

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(*hex_decode("00abff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(*hex_decode("ABff"), (Bytes{0xab, 0xff}));
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_into("0102", out).ok());
  EXPECT_EQ(out[1], 2);
}

TEST(Hex, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"x0", "Invalid character 'x' at position 0"},
      {"0\x01", "Invalid character '\\u{1}' at position 1"},
      {"\xff"
       "0",
       "Invalid character '\\u{ff}' at position 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text).error().message, c.message) << c.text;
  std::array<std::uint8_t, 2> out{};
  // The target holds 2 bytes and so wants exactly 4 digits. "010" has the wrong length too, but
  // its odd count is reported first.
  EXPECT_EQ(hex_decode_into("010203", out).error().message, "Invalid string length");
  EXPECT_EQ(hex_decode_into("010", out).error().message, "Odd number of digits");
}

// Appending keeps what the string already holds and always writes two digits, so 0x0c gives "0c".
// Empty text counts as lowercase hex, so a caller that needs digits must check the length itself.
TEST(Hex, AppendAndLowercaseCheck) {
  std::string out = "\\x";
  const std::uint8_t byte = 0x0c;
  append_hex(out, ByteView(&byte, 1));
  EXPECT_EQ(out, "\\x0c");
  EXPECT_TRUE(is_lower_hex("09af"));
  EXPECT_TRUE(is_lower_hex(""));
  EXPECT_FALSE(is_lower_hex("09aF"));
  EXPECT_FALSE(is_lower_hex("0g"));
}

}  // namespace
}  // namespace orv::base
