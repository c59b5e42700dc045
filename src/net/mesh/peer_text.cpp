/*
 * Prepares peer text for diagnostic lines by escaping it or cutting it to a number of characters.
 * Both functions step through the text by the length base::utf8_sequence_length reports and move
 * one byte where it reports 0, so malformed input still gets to the end.
 */
#include "net/mesh/peer_text.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace orv::net::mesh {

namespace {

// "\x{..}" or "\u{..}"; the value is below 0x100 (a byte that is not UTF-8, or a control
// code point).
void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  const auto byte = static_cast<std::uint8_t>(value);
  out += '\\';
  out += prefix;
  out += '{';
  base::append_hex(out, base::ByteView(&byte, 1));
  out += '}';
}

}  // namespace

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = base::utf8_sequence_length(text, i);
    if (len == 0) {
      append_hex_escape(out, "x", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    const char32_t cp = base::utf8_code_point(text, i, len);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      // Doubled so that a backslash followed by "n" in the peer's own text cannot be mistaken for
      // an escaped line break.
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
    const std::size_t len = base::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return text.substr(0, i);
}

}  // namespace orv::net::mesh
