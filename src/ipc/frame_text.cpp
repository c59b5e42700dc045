/*
 * Writes frame bodies as JSON text straight into a byte buffer and checks the opening of such a
 * body when it is read. A writer leaves four bytes at `start`, appends the pieces after them and
 * calls close_frame last, since the length is known only then.
 */
#include "ipc/frame_text.hpp"

#include "base/base64.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"

namespace orv::ipc {

void append_text(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_number(base::Bytes& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.insert(out.end(), digits, end);
}

// Writes the frame's length in front of the body that follows `start`, or drops the frame.
base::Status close_frame(base::Bytes& out, std::size_t start) {
  const std::size_t body = out.size() - start - 4;
  if (body > MAX_FRAME_LEN) {
    // Cuts back to `start`, so whatever the buffer held before this frame stays.
    out.resize(start);
    return frame_too_large(body);
  }
  // Highest byte first: a body of 258 bytes gives 0, 0, 1, 2.
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  return base::ok();
}

void append_b64(base::Bytes& out, base::ByteView bytes) {
  const std::size_t text_at = out.size();
  out.resize(text_at + base::b64_encoded_size(bytes.size()));
  base::b64_encode_to(bytes, reinterpret_cast<char*>(out.data() + text_at));
}

// Stops at the first mismatch, with `text` already moved past the pieces that matched.
bool envelope_head(FrameText& text, std::string_view kind) {
  std::uint64_t version = 0;
  return text.literal("{\"protocol_version\":") && text.number(version) && version == PROTOCOL_VERSION &&
         text.literal(",\"kind\":\"") && text.literal(kind) && text.literal("\",\"payload\":{\"");
}

}  // namespace orv::ipc
