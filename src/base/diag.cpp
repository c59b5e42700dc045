#include "base/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orv::base {

namespace {
// Constant-initialised and trivially destroyed in libstdc++, so detached threads may still
// write while static destructors run.
constinit std::mutex diag_mutex_;
std::mutex& diag_mutex() { return diag_mutex_; }
}  // namespace

namespace {

void append_hex_escape(std::string& out, const char* prefix, unsigned value, const char* suffix) {
  static constexpr char digits[] = "0123456789abcdef";
  out.append(prefix);
  out.push_back(digits[(value >> 4) & 0x0f]);
  out.push_back(digits[value & 0x0f]);
  out.append(suffix);
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  std::size_t n;
  unsigned lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string escape_diag_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out.append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t");
      ++i;
      continue;
    }
    if (c < 0x80) {  // the other C0 controls and DEL
      append_hex_escape(out, "\\x", c, "");
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      append_hex_escape(out, "\\x", c, "");
      ++i;
      continue;
    }
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex_escape(out, "\\u{", static_cast<unsigned char>(text[i + 1]), "}");
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

void diag_line(std::string_view line) {
  std::string text = escape_diag_text(line);
  text.push_back('\n');
  std::lock_guard lock(diag_mutex());
  // Standard error is unbuffered: the line goes out in one write, and nothing waits in the
  // stream for a later line. A failed write is not remembered against the next one.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::clearerr(stderr);
}

void fatal(std::string_view message) {
  diag_line(std::string("FATAL: ") + std::string(message));
  std::abort();
}

}  // namespace orv::base
