/*
 * Pins base64 in its standard alphabet with required padding, first as fixed pairs run through
 * both b64_encode and b64_decode, then as texts the decoder must refuse. Decoding is strict: line
 * breaks, blanks, the URL-safe symbols, missing padding and set bits beyond the last byte all
 * fail. Each refusal is checked down to its exact message, with the symbol's decimal code and its
 * offset, so rewording a message breaks the second test.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace orv::base {
namespace {

TEST(Base64, EncodeRoundTrip) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64_encode(as_bytes(c.bytes)), c.text);
    auto back = b64_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message;
    EXPECT_EQ(as_text(*back), c.bytes);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto text = b64_encode(all);
  // Output uses '+' and '/', never '-' or '_', and is not wrapped into lines.
  EXPECT_EQ(text.find_first_of("-_\n"), std::string::npos);
  EXPECT_EQ(*b64_decode(text), all);
  // The bits 11111011 11111111 split into 62, 63 and 60, which reaches both '+' and '/'.
  EXPECT_EQ(b64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

// In "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to no byte, so they must be
// zero. "Zm9=" fails likewise on the low two bits of '9'. Where padding is misplaced, the offset
// is that of the first '=', as in "Zm8==", which reports 3.
TEST(Base64, DecodeErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace orv::base
