#pragma once
// A brain's "net-stream-send" frame, written in place like the chunk frames
// (ipc/output_frame.hpp), and read back where it lies: the broker finds the data's base64 text
// in the frame without building a JSON document around it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::ipc {

// The frame of a brain's "net-stream-send" request {stream_id, data_b64, op_id (when given),
// finish}, as encode_envelope_frame makes it, written the same way.
base::Result<base::Bytes> encode_stream_send_frame(std::uint64_t stream_id, base::ByteView bytes,
                                                   std::optional<std::uint64_t> op_id, bool finish);

// A "net-stream-send" body as encode_stream_send_frame writes it, read the same way and on the
// same terms.
struct StreamSendView {
  std::uint64_t stream_id = 0;
  std::string_view data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
};
std::optional<StreamSendView> read_stream_send_frame(base::ByteView body);

}  // namespace orv::ipc
