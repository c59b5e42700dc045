#include "base/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace orv::base {

namespace {
// Constant-initialised and trivially destroyed in libstdc++, so detached threads may still
// write while static destructors run.
constinit std::mutex diag_mutex_;
std::mutex& diag_mutex() { return diag_mutex_; }
}  // namespace

namespace {

void append_hex_escape(std::string& out, const char* prefix, unsigned char value, const char* suffix) {
  out.append(prefix);
  append_hex(out, ByteView(&value, 1));
  out.append(suffix);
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
    const std::size_t n = utf8_sequence_length(text, i);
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

void invalid_diag_tag() {}

void diag_line(DiagTag tag, std::string_view line) {
  std::string text(tag.text());
  text += escape_diag_text(line);
  text.push_back('\n');
  std::lock_guard lock(diag_mutex());
  // Standard error is unbuffered: the line goes out in one write, and nothing waits in the
  // stream for a later line. A failed write is not remembered against the next one.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::clearerr(stderr);
}

void diag_line(const DiagLine& line) { diag_line(line.tag, line.text); }

void fatal(std::string_view message) {
  diag_line("FATAL: ", message);
  std::abort();
}

}  // namespace orv::base
