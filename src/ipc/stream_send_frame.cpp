/*
 * Writes and reads a stream-send frame as fixed JSON text. The two functions share one exact
 * spelling: key order, punctuation and the optional op_id must change in both together, since the
 * reader matches literal pieces in sequence and returns nullopt at the first mismatch.
 */
#include "ipc/stream_send_frame.hpp"

#include "ipc/frame.hpp"
#include "ipc/frame_text.hpp"
#include "ipc/output_frame.hpp"

namespace orv::ipc {

std::optional<StreamSendView> read_stream_send_frame(base::ByteView body) {
  FrameText text(body);
  StreamSendView view;
  if (!envelope_head(text, "net-stream-send") || !text.literal("stream_id\":") ||
      !text.number(view.stream_id) || !text.literal(",\"data_b64\":\"") || !text.quoted_rest(view.data_b64))
    return std::nullopt;
  // An absent op_id leaves the optional empty, so it stays distinct from an op_id of 0.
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

base::Result<base::Bytes> encode_stream_send_frame(std::uint64_t stream_id, base::ByteView bytes,
                                                   std::optional<std::uint64_t> op_id, bool finish) {
  base::Bytes out;
  out.reserve(output_frame_bound(bytes.size()) + 64);
  // These four bytes stand ahead of the JSON text, and close_frame gets offset 0, where they
  // begin, once the body is complete.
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

}  // namespace orv::ipc
