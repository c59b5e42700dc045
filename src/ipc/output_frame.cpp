#include "ipc/output_frame.hpp"

// Frames that carry a chunk, written in place with the base64 text straight in the buffer, and
// read back the same way: session output, a network stream's received data and a brain's
// stream send.

#include <algorithm>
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
bool envelope_head(FrameText& text, std::string_view kind) {
  std::uint64_t version = 0;
  return text.literal("{\"protocol_version\":") && text.number(version) && version == PROTOCOL_VERSION &&
         text.literal(",\"kind\":\"") && text.literal(kind) && text.literal("\",\"payload\":{\"");
}

}  // namespace

std::optional<ChunkFrameView> read_chunk_frame(base::ByteView body, std::string_view kind,
                                               std::string_view id_key) {
  FrameText text(body);
  ChunkFrameView view;
  if (envelope_head(text, kind) && text.literal(id_key) && text.literal("\":") && text.number(view.id) &&
      text.literal(",\"seq\":") && text.number(view.seq) && text.literal(",\"data_b64\":\"") &&
      text.quoted_rest(view.data_b64) && text.literal("}}") && text.at_end())
    return view;
  return std::nullopt;
}

std::optional<StreamSendView> read_stream_send_frame(base::ByteView body) {
  FrameText text(body);
  StreamSendView view;
  if (!envelope_head(text, "net-stream-send") || !text.literal("stream_id\":") ||
      !text.number(view.stream_id) || !text.literal(",\"data_b64\":\"") || !text.quoted_rest(view.data_b64))
    return std::nullopt;
  if (text.literal(",\"op_id\":")) {
    std::uint64_t op_id = 0;
    if (!text.number(op_id)) return std::nullopt;
    view.op_id = op_id;
  }
  if (text.literal(",\"finish\":true}}")) {
    view.finish = true;
  } else if (!text.literal(",\"finish\":false}}")) {
    return std::nullopt;
  }
  if (!text.at_end()) return std::nullopt;
  return view;
}

base::Status append_chunk_frame(base::Bytes& out, std::string_view kind, std::string_view id_key,
                                std::uint64_t id, std::uint64_t seq, base::ByteView bytes) {
  // The key order and spacing of the envelope's JSON text as the record encoder writes it.
  const std::size_t start = out.size();
  // Grown the way the vector grows itself: a batch of frames appended one by one must not be
  // copied again for every frame.
  const std::size_t bound = start + output_frame_bound(bytes.size()) + kind.size() + id_key.size();
  if (bound > out.capacity()) out.reserve(std::max(bound, 2 * out.capacity()));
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
