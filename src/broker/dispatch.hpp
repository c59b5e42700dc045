#pragma once
// The broker's commands: what every handler shares (its result type and the two reply
// helpers), reading a command's payload and building replies with the broker's texts for bad
// payloads, and the table of command kinds: which handler answers each kind and what the
// connection loop records when it succeeds.
//
// A handler runs on the connection thread that read the command. It sends its own replies with
// send_envelope and returns either success (with a value for the connection loop to record:
// a session id for "spawn" and "subscribe", a stream id for "net-stream-subscribe") or the
// failure text, which the loop sends back as an "error" event. A handler never sends "error"
// itself and never closes the connection.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/frame.hpp"

namespace orv::broker {

class Broker;

struct HandlerOk {
  std::optional<std::uint64_t> id;  // the session or stream id the loop records
};

// On failure, the error's message is the text of the "error" event.
using HandlerResult = base::Result<HandlerOk>;

inline HandlerResult handler_done() { return HandlerOk{}; }
inline HandlerResult handler_done(std::uint64_t id) { return HandlerOk{id}; }
inline HandlerResult handler_fail(std::string text) { return base::other_error(std::move(text)); }

// Writes one frame on the connection; never fails (a dead connection shows at the next read).
void send_envelope(const ipc::ConnWriterHandle& writer, const ipc::Envelope& envelope);

// Sends the event "error" with `message`.
void send_error(const ipc::ConnWriterHandle& writer, std::string_view message);

// The payload as T, or the handler failure "bad {kind} payload: {decoder's message}".
template <class T>
base::Result<T> decode_payload(const ipc::Envelope& command, std::string_view kind) {
  auto decoded = base::read_json<T>(command.payload);
  if (!decoded.ok())
    return base::other_error("bad " + std::string(kind) + " payload: " + decoded.error().message);
  return std::move(decoded).value();
}

// A reply or event made from its record, ready for send_envelope.
template <class T>
ipc::Envelope reply_envelope(std::string_view kind, const T& record) {
  return ipc::make_envelope(std::string(kind), base::write_json(record));
}

// What a connection has subscribed to, undone by its clean-up.
struct ConnSubscriptions {
  std::vector<std::uint64_t> attached_sessions;   // every spawned or subscribed session, repeats kept
  std::vector<std::uint64_t> subscribed_streams;  // every subscribed stream, repeats kept
  bool presence_subscribed = false;
};

enum class OnSuccess : std::uint8_t { Nothing, AttachSession, RecordStream, NotePresence };

using CommandHandler = HandlerResult (*)(Broker& broker, const ipc::Envelope& command,
                                         const ipc::ConnWriterHandle& writer);

// Whether a command needs the network host, and the text a broker bound without one answers
// it with: "net disabled: this broker was bound without a network host" (`NetBound`) or
// "net disabled" (`Net`).
enum class NeedsHost : std::uint8_t { No, Net, NetBound };

// The checks a command's payload passes before the host is looked for: a bad payload is named
// even by a broker without a host. Null for a command whose payload is not read first.
using PayloadCheck = base::Status (*)(const ipc::Envelope& command, std::string_view kind);

// The payload decodes as T (the failure is decode_payload's text).
template <class T>
base::Status payload_is(const ipc::Envelope& command, std::string_view kind) {
  auto decoded = decode_payload<T>(command, kind);
  if (!decoded.ok()) return decoded.error();
  return base::ok();
}

// One command as the dispatcher runs it: what it needs is checked here, once, before its
// handler runs, so a handler never looks for what its row promises.
struct CommandRow {
  std::string_view kind;
  CommandHandler handler;
  OnSuccess on_success;
  NeedsHost needs_host = NeedsHost::No;
  PayloadCheck payload_check = nullptr;
};

// Finds the row of `kind`, or nullptr for a kind the broker does not know.
const CommandRow* find_command(std::string_view kind);

// Runs one command: the handler's failure goes back as an "error" event, an unknown kind as
// "unknown command kind {}", and a success updates `subs` as its row says. The kind is clipped
// to 256 characters and "…", a handler's text to 4096, so every command gets its answer.
void dispatch_command(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer,
                      ConnSubscriptions& subs);

// Runs the command of one frame's body. A "net-stream-send" written the way brains write it is
// read where it lies, with no copy of its data; any other body is decoded as an envelope first,
// and every answer is the same either way. `frame_done` is called once the body is decoded and
// before the command runs (the body is not looked at after it), so that the frame's memory and
// its room in the frame budget are given back while the command waits or works. False when the
// body is no envelope: the connection then ends, as for a failed read.
bool dispatch_frame(Broker& broker, base::ByteView body, const ipc::ConnWriterHandle& writer,
                    ConnSubscriptions& subs, const std::function<void()>& frame_done);

}  // namespace orv::broker
