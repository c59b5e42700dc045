#pragma once
// The JSON text of the frames written and read in place (ipc/output_frame.hpp,
// ipc/stream_send_frame.hpp): the pieces their writers append, and a reader that accepts only
// the exact text those writers make.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::ipc {

void append_text(base::Bytes& out, std::string_view text);
void append_number(base::Bytes& out, std::uint64_t value);
// Writes the frame's length in front of the body that follows `start`, or drops the frame.
base::Status close_frame(base::Bytes& out, std::size_t start);
void append_b64(base::Bytes& out, base::ByteView bytes);

// Walks a body that should be exactly the text the writers above make. Any difference, however
// harmless to a JSON parser (a space, another key order, an escape), makes it fail, and the
// frame goes to the general decoder.
class FrameText {
 public:
  explicit FrameText(base::ByteView body) : rest_(base::as_text(body)) {}

  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // A JSON integer that fits 64 bits: no sign, no leading zero.
  bool number(std::uint64_t& value) {
    const char* end = rest_.data() + rest_.size();
    auto [stop, ec] = std::from_chars(rest_.data(), end, value);
    const std::size_t digits = static_cast<std::size_t>(stop - rest_.data());
    if (ec != std::errc{} || digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(digits);
    return true;
  }
  // The text up to the next quote, and the quote. Base64 text never holds one.
  bool quoted_rest(std::string_view& text) {
    const std::size_t quote = rest_.find('"');
    if (quote == std::string_view::npos) return false;
    text = rest_.substr(0, quote);
    rest_.remove_prefix(quote + 1);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The envelope's opening up to the payload's first key, as the writers above make it.
bool envelope_head(FrameText& text, std::string_view kind);

}  // namespace orv::ipc
