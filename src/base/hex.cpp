/*
 * Converts between bytes and hex text. Encoding writes lower case; decoding takes either case and
 * reports the first bad character with its position. Both decoders check the length before they
 * enter the one loop they share, which relies on that check.
 */
#include "base/hex.hpp"

#include <algorithm>

namespace orv::base {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalid_character(std::string_view text, std::size_t index) {
  auto c = static_cast<unsigned char>(text[index]);
  std::string shown;
  if (c == '\'')
    shown = "\\'";
  else if (c == '\\')
    shown = "\\\\";
  else if (c == '\n')
    shown = "\\n";
  else if (c == '\t')
    shown = "\\t";
  else if (c == '\r')
    shown = "\\r";
  else if (c < 0x20 || c >= 0x7f) {
    // No leading zero: "\u{9}".
    const auto byte = static_cast<std::uint8_t>(c);
    std::string digits = hex_encode(ByteView(&byte, 1));
    if (byte < 16) digits.erase(0, 1);
    shown = "\\u{" + digits + "}";
  } else {
    shown.push_back(static_cast<char>(c));
  }
  return invalid_data("Invalid character '" + shown + "' at position " + std::to_string(index));
}

// Needs an even length, since `text[i + 1]` is read unchecked, and room at `out` for half as many
// bytes. The pair "4f" gives (4 << 4) | 15 = 0x4f. On failure the pairs before the bad one are
// already written.
Status decode(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    if (hi < 0) return invalid_character(text, i);
    int lo = digit_value(text[i + 1]);
    if (lo < 0) return invalid_character(text, i + 1);
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return ok();
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

void append_hex(std::string& out, ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

// Empty text passes, so a caller that needs digits must check the length as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return invalid_data("Odd number of digits");
  Bytes out(text.size() / 2);
  ORV_TRY(decode(text, out.data()));
  return out;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return invalid_data("Odd number of digits");
  if (text.size() / 2 != out.size()) return invalid_data("Invalid string length");
  // Decoding into a temporary leaves `out` untouched when a bad digit turns up late in the text.
  Bytes tmp(out.size());
  ORV_TRY(decode(text, tmp.data()));
  std::copy(tmp.begin(), tmp.end(), out.begin());
  return ok();
}

}  // namespace orv::base
