#pragma once
// The pump of a registered stream: the task that reads what the peer sends into the stream's
// ring, paced by the ring's subscriber, and ends the host's side of a peer's stream that the
// host never answered.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nethost/nethost_ring.hpp"
#include "nethost/nethost_shared.hpp"
#include "quic/endpoint.hpp"

namespace orv::nethost {

// Largest chunk a stream pump takes from one received frame; each becomes one ring entry.
inline constexpr std::size_t PUMP_READ_MAX = 65536;
// A pump takes what the stream has buffered in one go, up to this many frames.
inline constexpr std::size_t PUMP_BATCH_FRAMES = 64;

// What a stream's pump works on besides the stream itself.
struct PumpTarget {
  std::shared_ptr<NetShared> shared;
  std::shared_ptr<RingCell> ring;
  std::string remote_id_hex;
  // Weak: the record of a loopback stream holds the writer of its partner's pipe.
  std::weak_ptr<StreamRecord> record;
  std::optional<quic::Connection> accepted_on;
};

// What a pump reads from: at most `bytes` bytes in at most `frames` chunks, at least one chunk,
// waiting while nothing is buffered; none at the end of the stream, an error when it was cut.
using ChunkRead = base::Result<std::optional<std::vector<base::Bytes>>>;
using ChunkSource = std::function<asio::awaitable<ChunkRead>(std::size_t bytes, std::size_t frames)>;

// Reads `source` into the target's ring, as far as the ring and the host's budget have room
// for, until its end or a failed read, then finishes the ring (a failed read, named in one
// diagnostic line, leaves it cut: ended but not finished).
asio::awaitable<void> pump_from(ChunkSource source, PumpTarget& target);

// Reads the stream into its ring until its end (the peer's FIN, every byte before it taken) or a
// failed read, then finishes the ring. A failed read (a reset, or the connection closed before
// the end, with any code) leaves the ring unfinished-but-ended and writes one diagnostic line
// naming the stream, the peer and the error.
asio::awaitable<void> pump_inbound_stream(RecvHalf recv, PumpTarget target);

}  // namespace orv::nethost
