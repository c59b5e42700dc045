/*
 * Checks UTF-8 handling on hand-written byte strings: validation, the offset of the first bad
 * byte, sequence length and decoding, replacement of bad bytes, and trimming of Unicode spaces.
 * The same ill-formed kinds recur through the tests, so that the functions agree on what counts as
 * valid.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace orv::base {
namespace {

struct Utf8Case {
  const char* bytes;
  bool valid;
};

// The refused rows are a sequence cut short, two overlong forms, the surrogate U+D800, U+110000
// just past the last code point, a byte that UTF-8 does not use, and a continuation byte on its
// own.
TEST(Utf8, Validity) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, FirstInvalidByteOffset) {
  EXPECT_EQ(first_invalid_utf8(""), std::nullopt);
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
  // "\xa9b" would be read as a single escape.
  EXPECT_EQ(first_invalid_utf8("a\xc3\xa9"
                               "b"),
            std::nullopt);
  EXPECT_EQ(first_invalid_utf8("ab\xff"), 2u);
  // A sequence cut short counts from its lead byte.
  EXPECT_EQ(first_invalid_utf8("\xc3\xa9x\xe2\x82"), 3u);
  EXPECT_EQ(first_invalid_utf8("x\xed\xa0\x80"), 1u);
}

TEST(Utf8, SequenceLengthAndCodePoint) {
  // The characters take 1, 2, 3 and 4 bytes and so start at offsets 0, 1, 3 and 6. The lead byte
  // at offset 10 has no continuation.
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2";
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(text, 10), 0u);  // cut at the end
  // The last argument is the length that utf8_sequence_length gave for the same offset above.
  EXPECT_EQ(utf8_code_point(text, 0, 1), U'a');
  EXPECT_EQ(utf8_code_point(text, 1, 2), U'\u00e9');
  EXPECT_EQ(utf8_code_point(text, 3, 3), U'\u20ac');
  EXPECT_EQ(utf8_code_point(text, 6, 4), U'\U0001f600');
}

TEST(Utf8Lossy, ReplacesIllFormedSequences) {
  EXPECT_EQ(utf8_lossy(to_bytes("plain")), "plain");
  EXPECT_EQ(utf8_lossy(to_bytes("\xc3\xa9")), "\xc3\xa9");
  EXPECT_EQ(utf8_lossy(to_bytes("a\xff"
                                "b")),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement; the byte that broke it starts afresh.
  EXPECT_EQ(utf8_lossy(to_bytes("\xe2\x82"
                                "A")),
            "\xEF\xBF\xBD"
            "A");
  // Surrogates and overlong forms: one replacement per byte.
  EXPECT_EQ(utf8_lossy(to_bytes("\xed\xa0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(to_bytes("\xc0\xaf")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Three good bytes of a four-byte sequence give one replacement, not three, unlike the surrogate
  // above, whose second byte is already not allowed after its lead.
  EXPECT_EQ(utf8_lossy(to_bytes("\xf0\x9f\x98")), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(to_bytes("\xf0\x9f\x98\x80")), "\xf0\x9f\x98\x80");
}

TEST(Utf8, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t a b \n"), "a b");
  // These spaces take two and three bytes, so trimming has to go by whole characters and not by
  // single bytes. Spaces inside the text stay, as in "a b".
  EXPECT_EQ(trim_unicode_space("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace orv::base
