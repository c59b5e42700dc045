/*
 * Builds output frames by writing the JSON text straight into the byte buffer, so a chunk's base64
 * needs no intermediate string or JSON value. Append mode lets several frames share one buffer,
 * while a queued frame is encoded on first use and then reused.
 */
#include "daemon/output_frame.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/base64.hpp"
#include "daemon/codec.hpp"
#include "daemon/frame.hpp"

namespace orv::daemon {
namespace {

void append_text(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_number(base::Bytes& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.insert(out.end(), digits, end);
}

}  // namespace

base::Status append_output_frame(base::Bytes& out, std::uint64_t session_id, std::uint64_t seq,
                                 base::ByteView bytes) {
  // The key order and spacing of the envelope's JSON text as the record encoder writes it.
  const std::size_t start = out.size();
  out.reserve(start + output_frame_bound(bytes.size()));
  // Holds the place of the length, which is known only once the body is written.
  out.resize(start + 4);
  append_text(out, "{\"protocol_version\":");
  append_number(out, PROTOCOL_VERSION);
  append_text(out, ",\"kind\":\"output\",\"payload\":{\"session_id\":");
  append_number(out, session_id);
  append_text(out, ",\"seq\":");
  append_number(out, seq);
  append_text(out, ",\"data_b64\":\"");
  const std::size_t text_at = out.size();
  out.resize(text_at + base::b64_encoded_size(bytes.size()));
  // The pointer is taken after the resize, which may have moved the buffer. Base64 text needs no
  // JSON escaping.
  base::b64_encode_to(bytes, reinterpret_cast<char*>(out.data() + text_at));
  append_text(out, "\"}}");
  const std::size_t body = out.size() - start - 4;
  if (body > MAX_FRAME_LEN) {
    // Drops the partial frame, so frames already in the buffer stay intact.
    out.resize(start);
    return frame_too_large(body);
  }
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  return base::ok();
}

base::Result<base::Bytes> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                              base::ByteView bytes) {
  base::Bytes frame;
  ORV_TRY(append_output_frame(frame, session_id, seq, bytes));
  return frame;
}

base::ByteView QueuedFrame::bytes() const {
  // Concurrent callers wait for the first one and then share its frame. A failed encoding leaves
  // frame_ as it was and is not tried again. The returned view points into this object.
  std::call_once(once_, [this] {
    auto encoded = encode_output_frame(session_id_, seq_, *chunk_);
    if (encoded.ok()) frame_ = std::move(encoded).value();
  });
  return frame_;
}

}  // namespace orv::daemon
