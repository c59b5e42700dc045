/*
 * Encodes stream and presence events into whole frames and hands them to a subscriber's connection
 * writer. A failed encoding travels as an empty frame, which write_to_subscriber drops, so the
 * builders need no error result.
 */
#include "nethost/nethost_events.hpp"

#include <utility>

#include "ipc/output_frame.hpp"

namespace orv::nethost {

namespace {

base::Bytes frame_of(const ipc::Envelope& envelope) {
  auto frame = encode_envelope_frame(envelope);
  return frame.ok() ? std::move(frame).value() : base::Bytes{};
}

}  // namespace

base::Bytes stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes) {
  // Written in place, base64 straight into the frame: no text or JSON value in between.
  base::Bytes frame;
  // Returns a fresh empty buffer on failure, so nothing already appended to the frame can be sent
  // as a torn one.
  if (!ipc::append_chunk_frame(frame, "net-stream-data", "stream_id", stream_id, seq, bytes).ok()) return {};
  return frame;
}

base::Bytes stream_eof_frame(std::uint64_t stream_id, std::uint64_t next_seq) {
  return frame_of(ipc::net_stream_eof_envelope(stream_id, next_seq));
}

base::Bytes stream_cut_frame(std::uint64_t stream_id, std::uint64_t next_seq, const std::string& cause) {
  return frame_of(ipc::make_envelope(
      "net-stream-cut", base::Json{{"stream_id", stream_id}, {"next_seq", next_seq}, {"cause", cause}}));
}

base::Bytes presence_frame(const ipc::NetPresenceEvent& event) {
  return frame_of(net_presence_envelope(event));
}

void write_to_subscriber(const ipc::ConnWriterHandle& writer, base::Bytes frame) {
  // A null writer or an empty frame ends here, with nothing sent.
  if (writer && !frame.empty()) (void)writer->send_frame(std::move(frame));
}

}  // namespace orv::nethost
