#pragma once
// The frames of a session's output as its subscribers' queues carry them: the chunk bytes are
// shared with the session's ring (never copied per queue), and each event's frame is encoded at
// most once, however many subscribers write it. The network stream frames that carry a chunk
// are written the same way, in place, and read back where they lie: a receiver finds the
// chunk's base64 text in the frame without building a JSON document around it. A brain's
// stream send is written and read the same way (ipc/stream_send_frame.hpp).
//
//   OutputChunk chunk = make_output_chunk(bytes);               // kept by the ring
//   auto frame = std::make_shared<const QueuedFrame>(id, seq, chunk);
//   writer->send_frame(frame->bytes());                        // encodes on first use

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::ipc {

// One output chunk, immutable once read; the ring, the replays and the queues share it.
using OutputChunk = std::shared_ptr<const base::Bytes>;

inline OutputChunk make_output_chunk(base::ByteView bytes) {
  return std::make_shared<const base::Bytes>(bytes.begin(), bytes.end());
}

// The frame (length prefix and JSON text) of the "output" event {session_id, seq, data_b64},
// byte for byte what encode_envelope_frame makes of output_envelope, built in one buffer with
// the base64 text written in place.
base::Result<base::Bytes> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                              base::ByteView bytes);

// The same frame appended to `out` (a batch of frames); on failure `out` is as it was.
base::Status append_output_frame(base::Bytes& out, std::uint64_t session_id, std::uint64_t seq,
                                 base::ByteView bytes);

// The frame of any event of the same shape, {<id_key>: id, seq, data_b64} under `kind` (a
// network stream's "net-stream-data" is one), appended to `out` the same way.
base::Status append_chunk_frame(base::Bytes& out, std::string_view kind, std::string_view id_key,
                                std::uint64_t id, std::uint64_t seq, base::ByteView bytes);

// A chunk frame's fields as they lie in its body; `data_b64` points into the body.
struct ChunkFrameView {
  std::uint64_t id = 0;
  std::uint64_t seq = 0;
  std::string_view data_b64;
};

// The body of a frame that append_chunk_frame wrote for `kind` and `id_key`, read without a
// JSON parser; none for any other layout, valid JSON or not. The base64 text is not looked at:
// when it decodes strictly, the view holds what the general decoder finds in the body; when it
// does not, it may be anything (a byte that is no UTF-8, an escape), and the caller decodes the
// body as any other envelope, so every answer, errors included, is the general decoder's.
std::optional<ChunkFrameView> read_chunk_frame(base::ByteView body, std::string_view kind,
                                               std::string_view id_key);

// An upper bound of that frame's length, for deciding where a batch ends before building it.
constexpr std::size_t output_frame_bound(std::size_t bytes) { return 4 + 128 + (bytes + 2) / 3 * 4; }

// One event's frame, shared by every queue it is offered to. An "output" event is encoded by
// the first feed that asks for it, so the session's reader never spends its time on
// base64; any other event comes encoded.
class QueuedFrame {
 public:
  QueuedFrame(std::uint64_t session_id, std::uint64_t seq, OutputChunk chunk)
      : session_id_(session_id), seq_(seq), chunk_(std::move(chunk)) {}
  explicit QueuedFrame(base::Bytes frame) : frame_(std::move(frame)) {
    std::call_once(once_, [] {});
  }
  QueuedFrame(const QueuedFrame&) = delete;
  QueuedFrame& operator=(const QueuedFrame&) = delete;

  // The whole frame; empty when the event cannot be encoded (a writer drops such a frame).
  base::ByteView bytes() const;

 private:
  std::uint64_t session_id_ = 0;
  std::uint64_t seq_ = 0;
  OutputChunk chunk_;
  mutable std::once_flag once_;
  mutable base::Bytes frame_;
};

using SharedFrame = std::shared_ptr<const QueuedFrame>;

}  // namespace orv::ipc
