#pragma once
// The events the network host writes into a subscribed brain's connection: stream data, the
// end of a stream, and presence. Each is encoded once into a whole frame and handed to the
// connection writer, which keeps frames whole and bounds how long one may take.

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"

namespace orv::nethost {

// Whole frames (length prefix included) of kind "net-stream-data", "net-stream-eof" and
// "net-presence-event". Empty only if the envelope cannot be encoded, which these cannot.
base::Bytes stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes);
base::Bytes stream_eof_frame(std::uint64_t stream_id, std::uint64_t next_seq);
base::Bytes presence_frame(const ipc::NetPresenceEvent& event);
// The frame of kind "net-stream-cut" (`stream_id`, `next_seq`, `cause`) that comes right before
// the "net-stream-eof" of a stream whose sender never ended it: the read that failed and why.
base::Bytes stream_cut_frame(std::uint64_t stream_id, std::uint64_t next_seq, const std::string& cause);

// Hands a frame to a subscriber's writer; the outcome is not reported (a dead connection shows
// at the broker's next read of it).
void write_to_subscriber(const ipc::ConnWriterHandle& writer, base::Bytes frame);

}  // namespace orv::nethost
