#pragma once
// The events the network host writes into a subscribed brain's connection: stream data, the
// end of a stream, and presence. Each is encoded once into a whole frame and handed to the
// connection writer, which keeps frames whole and bounds how long one may take.

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "daemon/conn_writer.hpp"

namespace orv::daemon {

// One connection event as the presence feed keeps it.
struct PresenceEntry {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// Frames of kind "net-stream-data", "net-stream-eof" and "net-presence-event" (envelope
// version 1), with the 4-byte big-endian length in front.
base::Bytes stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes);
base::Bytes stream_eof_frame(std::uint64_t stream_id, std::uint64_t next_seq);
base::Bytes presence_frame(const PresenceEntry& event);

// Writes a frame to a subscriber; the outcome is not reported (a dead connection shows at the
// broker's next read of it).
void write_to_subscriber(const ConnWriterHandle& writer, base::ByteView frame);

}  // namespace orv::daemon
