#include "ipc/output_frame.hpp"

// Frames that carry a chunk, written in place with the base64 text straight in the buffer:
// session output, a network stream's received data and a brain's stream send.

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/base64.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"

namespace orv::ipc {
namespace {

void append_text(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_number(base::Bytes& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.insert(out.end(), digits, end);
}

// Writes the frame's length in front of the body that follows `start`, or drops the frame.
base::Status close_frame(base::Bytes& out, std::size_t start) {
  const std::size_t body = out.size() - start - 4;
  if (body > MAX_FRAME_LEN) {
    out.resize(start);
    return frame_too_large(body);
  }
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  return base::ok();
}

void append_b64(base::Bytes& out, base::ByteView bytes) {
  const std::size_t text_at = out.size();
  out.resize(text_at + base::b64_encoded_size(bytes.size()));
  base::b64_encode_to(bytes, reinterpret_cast<char*>(out.data() + text_at));
}

}  // namespace

base::Status append_chunk_frame(base::Bytes& out, std::string_view kind, std::string_view id_key,
                                std::uint64_t id, std::uint64_t seq, base::ByteView bytes) {
  // The key order and spacing of the envelope's JSON text as the record encoder writes it.
  const std::size_t start = out.size();
  out.reserve(start + output_frame_bound(bytes.size()) + kind.size() + id_key.size());
  out.resize(start + 4);
  append_text(out, "{\"protocol_version\":");
  append_number(out, PROTOCOL_VERSION);
  append_text(out, ",\"kind\":\"");
  append_text(out, kind);
  append_text(out, "\",\"payload\":{\"");
  append_text(out, id_key);
  append_text(out, "\":");
  append_number(out, id);
  append_text(out, ",\"seq\":");
  append_number(out, seq);
  append_text(out, ",\"data_b64\":\"");
  append_b64(out, bytes);
  append_text(out, "\"}}");
  return close_frame(out, start);
}

base::Result<base::Bytes> encode_stream_send_frame(std::uint64_t stream_id, base::ByteView bytes,
                                                   std::optional<std::uint64_t> op_id, bool finish) {
  base::Bytes out;
  out.reserve(output_frame_bound(bytes.size()) + 64);
  out.resize(4);
  append_text(out, "{\"protocol_version\":");
  append_number(out, PROTOCOL_VERSION);
  append_text(out, ",\"kind\":\"net-stream-send\",\"payload\":{\"stream_id\":");
  append_number(out, stream_id);
  append_text(out, ",\"data_b64\":\"");
  append_b64(out, bytes);
  append_text(out, "\"");
  if (op_id) {
    append_text(out, ",\"op_id\":");
    append_number(out, *op_id);
  }
  append_text(out, finish ? ",\"finish\":true}}" : ",\"finish\":false}}");
  ORV_TRY(close_frame(out, 0));
  return out;
}

base::Status append_output_frame(base::Bytes& out, std::uint64_t session_id, std::uint64_t seq,
                                 base::ByteView bytes) {
  return append_chunk_frame(out, "output", "session_id", session_id, seq, bytes);
}

base::Result<base::Bytes> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                              base::ByteView bytes) {
  base::Bytes frame;
  ORV_TRY(append_output_frame(frame, session_id, seq, bytes));
  return frame;
}

base::ByteView QueuedFrame::bytes() const {
  std::call_once(once_, [this] {
    auto encoded = encode_output_frame(session_id_, seq_, *chunk_);
    if (encoded.ok()) frame_ = std::move(encoded).value();
  });
  return frame_;
}

}  // namespace orv::ipc
