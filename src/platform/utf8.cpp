/*
 * Checks UTF-8 by the ranges each lead byte allows, and trims white space from both ends of text
 * by decoding one code point at a time. The trimming half does no bounds checks of its own while
 * decoding, so it relies on input that the checking half would accept. Nothing is copied: the
 * trimmed view points into the caller's buffer and lives no longer than that.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace orv::platform {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  // The k < n test comes first, so a sequence cut off at the end of the input is refused rather
  // than read past.
  auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xc0) == 0x80; };
  while (i < n) {
    std::uint8_t b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xc2 && b <= 0xdf) {
      // Leads 0xc0 and 0xc1 could only spell values below 0x80, which need one byte, so the range
      // starts at 0xc2 and they reach the final refusal.
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      std::uint8_t b1 = at(i + 1);
      if (b == 0xe0 && b1 < 0xa0) return false;   // overlong
      if (b == 0xed && b1 >= 0xa0) return false;  // surrogate
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      std::uint8_t b1 = at(i + 1);
      if (b == 0xf0 && b1 < 0x90) return false;   // overlong
      if (b == 0xf4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orv::platform

namespace orv::platform {

namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point starting at `at` (valid UTF-8 assumed); sets its length.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[at + k])); };
  char32_t first = b(0);
  if (first < 0x80) {
    len = 1;
    return first;
  }
  if (first < 0xe0) {
    len = 2;
    // The bytes c2 a0 give (0x02 << 6) | 0x20 = 0xa0, the no-break space.
    return ((first & 0x1f) << 6) | (b(1) & 0x3f);
  }
  if (first < 0xf0) {
    len = 3;
    return ((first & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  }
  len = 4;
  return ((first & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_space_code_point(decode_at(text, start, len))) break;
    start += len;
  }
  // For text that is all white space, start has already reached the end, so the loop below does
  // not run and the result is empty.
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<std::uint8_t>(text[lead]) & 0xc0) == 0x80) --lead;
    std::size_t len = 1;
    if (!is_space_code_point(decode_at(text, lead, len))) break;
    // Cutting at the lead byte removes the whole code point, so the result stays valid UTF-8.
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace orv::platform
