#pragma once
// Sending on a registered stream: bytes and the end of the sending half, one send after the
// other under the stream's send lock, and a stream whose write was cut off part-way refused.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "nethost/nethost_send_until.hpp"
#include "nethost/nethost_shared.hpp"

namespace orv::nethost {

// Sends the end of the sending half. A QUIC stream's end is the last thing sent on it, so once
// it is queued the half lets go of the stream: the stream's state then goes with the peer's
// last acknowledgement instead of staying as long as the host's table row. The empty handle
// left behind answers a later write or finish as the stream would.
asio::awaitable<base::Status> finish_sending(SendHalf& send);

// Writes all bytes and, when asked, finishes the sending side; holds the stream's send lock
// throughout. A QUIC write waits for the peer's acknowledgement or only until the stream took
// the bytes, as `until` says.
asio::awaitable<base::Status> send_on_stream(std::shared_ptr<StreamRecord> record, std::uint64_t stream_id,
                                             base::Bytes bytes, bool finish,
                                             SendUntil until = SendUntil::Acknowledged);

}  // namespace orv::nethost
