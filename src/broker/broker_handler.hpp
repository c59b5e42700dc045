#pragma once
// What every command handler of the broker shares: its result type and the two reply helpers.
//
// A handler runs on the connection thread that read the command. It sends its own replies with
// send_envelope and returns either success (with a value for the connection loop to record:
// a session id for "spawn" and "subscribe", a stream id for "net-stream-subscribe") or the
// failure text, which the loop sends back as an "error" event. A handler never sends "error"
// itself and never closes the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "ipc/conn_writer.hpp"

namespace orv::daemon {

class Broker;
struct Envelope;

struct HandlerOk {
  std::optional<std::uint64_t> id;  // the session or stream id the loop records
};

// On failure, the error's message is the text of the "error" event.
using HandlerResult = base::Result<HandlerOk>;

inline HandlerResult handler_done() { return HandlerOk{}; }
inline HandlerResult handler_done(std::uint64_t id) { return HandlerOk{id}; }
inline HandlerResult handler_fail(std::string text) { return base::other_error(std::move(text)); }

// Writes one frame on the connection; never fails (a dead connection shows at the next read).
void send_envelope(const ConnWriterHandle& writer, const Envelope& envelope);

// Sends the event "error" with `message`.
void send_error(const ConnWriterHandle& writer, std::string_view message);

}  // namespace orv::daemon
