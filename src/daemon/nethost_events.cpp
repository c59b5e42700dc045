/*
 * Encodes network host events as length-prefixed JSON frames and hands finished frames to a
 * subscriber's writer. Each encoder fills only its payload, and one shared helper adds the
 * envelope and the length, so the framing is the same for all three kinds.
 */
#include "daemon/nethost_events.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace orv::daemon {

namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order on the wire.
base::Bytes frame_of(std::string_view kind, Json payload) {
  Json envelope;
  envelope["protocol_version"] = 1;
  envelope["kind"] = kind;
  envelope["payload"] = std::move(payload);
  // Every value here is ours (numbers, ASCII, base64), so the dump cannot meet invalid UTF-8.
  std::string body = envelope.dump();
  base::Bytes frame;
  frame.reserve(body.size() + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  // The length counts the body without these four bytes. A body of 300 bytes (0x12C) gets the
  // prefix 00 00 01 2C.
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace

base::Bytes stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes) {
  Json p;
  p["stream_id"] = stream_id;
  p["seq"] = seq;
  p["data_b64"] = base::b64_encode(bytes);
  return frame_of("net-stream-data", std::move(p));
}

base::Bytes stream_eof_frame(std::uint64_t stream_id, std::uint64_t next_seq) {
  Json p;
  p["stream_id"] = stream_id;
  p["next_seq"] = next_seq;
  return frame_of("net-stream-eof", std::move(p));
}

base::Bytes presence_frame(const PresenceEntry& event) {
  Json p;
  p["seq"] = event.seq;
  p["kind"] = event.kind;
  p["conn_id"] = event.conn_id;
  p["remote_id_hex"] = event.remote_id_hex;
  return frame_of("net-presence-event", std::move(p));
}

void write_to_subscriber(const ConnWriterHandle& writer, base::ByteView frame) {
  // An empty handle is skipped, and the cast marks the dropped send result as deliberate.
  if (writer) (void)writer->send_frame(frame);
}

}  // namespace orv::daemon
