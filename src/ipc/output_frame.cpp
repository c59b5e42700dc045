#include "ipc/output_frame.hpp"

// Frames that carry a chunk, written in place with the base64 text straight in the buffer, and
// read back the same way: session output and a network stream's received data.

#include <algorithm>
#include <string_view>

#include "ipc/frame.hpp"
#include "ipc/frame_text.hpp"

namespace orv::ipc {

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
