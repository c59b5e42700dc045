#include "base/utf8.hpp"

#include <cstdint>

namespace orv::base {

namespace {

// How the bytes at `at` begin: the length of the well-formed sequence there (`complete`), or
// of its maximal ill-formed subpart (the lead byte and the continuation bytes that still fit
// it, at least one byte), which a lossy reading replaces as a whole.
struct Utf8Start {
  std::size_t length;
  bool complete;
};

Utf8Start utf8_start(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b = byte(at);
  if (b < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3;
    low = 0xA0;  // overlong below
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    length = 3;
  } else if (b == 0xED) {
    length = 3;
    high = 0x9F;  // surrogates above
  } else if (b == 0xF0) {
    length = 4;
    low = 0x90;  // overlong below
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4;
    high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  // Continuation bytes count while they fit; the first misfit starts the next sequence.
  std::size_t taken = 1;
  while (taken < length && at + taken < bytes.size()) {
    const std::uint8_t c = byte(at + taken);
    const std::uint8_t lo = taken == 1 ? low : 0x80;
    const std::uint8_t hi = taken == 1 ? high : 0xBF;
    if (c < lo || c > hi) break;
    ++taken;
  }
  return {taken, taken == length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const Utf8Start start = utf8_start(bytes, at);
  return start.complete ? start.length : 0;
}

char32_t utf8_code_point(std::string_view bytes, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + k]));
  };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3:
      return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

std::string utf8_lossy(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Start start = utf8_start(text, i);
    if (start.complete)
      out.append(text.substr(i, start.length));
    else
      out += "\xEF\xBF\xBD";
    i += start.length;
  }
  return out;
}

}  // namespace orv::base

namespace orv::base {

namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point starting at `at` (valid UTF-8 assumed); sets its length. A stray byte, which
// the callers' checks rule out, would count as one character that is not space.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
  len = utf8_sequence_length(s, at);
  if (len == 0) {
    len = 1;
    return U'\uFFFD';
  }
  return utf8_code_point(s, at, len);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_space_code_point(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<std::uint8_t>(text[lead]) & 0xc0) == 0x80) --lead;
    std::size_t len = 1;
    if (!is_space_code_point(decode_at(text, lead, len))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace orv::base
