/*
 * Makes text received from a peer printable on one line and cuts text at character boundaries.
 * Both functions step through the input with one strict UTF-8 decoder and treat a malformed byte
 * as a unit of its own, so they make progress on any input.
 */
#include "daemon/peer_text.hpp"

#include <cstdint>
#include <cstdio>

namespace orv::daemon {

namespace {

// Length of the well-formed UTF-8 sequence at `i` and its code point, or 0.
std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  // The caller must pass an index inside the text. For C3 A9 the lead byte gives length 2 and
  // value 3, and the second byte makes it 0xE9.
  const auto b = static_cast<std::uint8_t>(text[i]);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<std::uint8_t>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms: C0 AF would decode to 0x2F, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  // Refuses values past the Unicode range and UTF-16 surrogates.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%s{%02x}", prefix, static_cast<unsigned>(value));
  out += buf;
}

}  // namespace

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    if (len == 0) {
      // Only one byte is consumed, so a valid character right after a broken lead byte is still
      // decoded.
      append_hex_escape(out, "x", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      // Doubling the backslash keeps a literal backslash and n in the input distinct from an
      // escaped newline.
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      append_hex_escape(out, "u", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return text.substr(0, i);
}

}  // namespace orv::daemon
