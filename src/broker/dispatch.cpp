#include "broker/dispatch.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "broker/brain_restart.hpp"
#include "broker/broker.hpp"
#include "broker/clip_text.hpp"
#include "broker/input.hpp"
#include "broker/net_commands.hpp"
#include "broker/session_commands.hpp"
#include "broker/subscribe_commands.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "ipc/stream_send_frame.hpp"

namespace orv::broker {

void send_envelope(const ipc::ConnWriterHandle& writer, const ipc::Envelope& envelope) {
  (void)writer->send(envelope);
}

void send_error(const ipc::ConnWriterHandle& writer, std::string_view message) {
  send_envelope(writer, reply_envelope("error", ipc::ErrorEvent{std::string(message)}));
}

namespace {

// Far above any text of the broker's own; only quoted outside input makes a text this long.
constexpr std::size_t MAX_ERROR_CHARS = 4096;

using enum NeedsHost;

// The rows in the order find_command tests them; kinds compare byte for byte.
constexpr std::array<CommandRow, 18> COMMANDS{{
    {"spawn", handle_spawn, OnSuccess::AttachSession},
    {"subscribe", handle_subscribe, OnSuccess::AttachSession},
    {"unsubscribe", handle_unsubscribe, OnSuccess::Nothing},
    {"input", handle_input, OnSuccess::Nothing},
    {"resize", handle_resize, OnSuccess::Nothing},
    {"kill", handle_kill, OnSuccess::Nothing},
    {"net-status", handle_net_status, OnSuccess::Nothing},
    {"net-dial", handle_net_dial, OnSuccess::Nothing, NetBound, payload_is<ipc::NetDialReq>},
    {"net-dial-loopback", handle_net_dial_loopback, OnSuccess::Nothing, NetBound},
    {"pair-join", handle_pair_join, OnSuccess::Nothing, NetBound, payload_is<ipc::PairJoinReq>},
    {"net-stream-open", handle_net_stream_open, OnSuccess::Nothing, Net, payload_is<ipc::NetStreamOpenReq>},
    {"net-stream-send", handle_net_stream_send, OnSuccess::Nothing, Net, check_net_stream_send},
    {"net-streams", handle_net_streams, OnSuccess::Nothing, Net},
    {"sessions", handle_sessions, OnSuccess::Nothing},
    {"endpoint-input", handle_endpoint_input, OnSuccess::Nothing},
    {"net-stream-subscribe", handle_net_stream_subscribe, OnSuccess::RecordStream, Net,
     payload_is<ipc::NetStreamSubscribeReq>},
    {"net-presence-subscribe", handle_net_presence_subscribe, OnSuccess::NotePresence, Net,
     payload_is<ipc::NetPresenceSubscribeReq>},
    {"brain-restart", handle_brain_restart, OnSuccess::Nothing},
}};

// What a broker without a network host answers a command that needs one, once the command's
// payload has passed its checks; nothing when the command can run.
std::optional<HandlerResult> refused_without_host(Broker& broker, const CommandRow& row,
                                                  const ipc::Envelope* command) {
  if (row.needs_host == NeedsHost::No || broker.net() != nullptr) return std::nullopt;
  if (command != nullptr && row.payload_check != nullptr)
    if (auto checked = row.payload_check(*command, row.kind); !checked.ok())
      return HandlerResult(checked.error());
  return handler_fail(
      std::string(row.needs_host == NeedsHost::NetBound ? NET_DISABLED_NO_HOST : NET_DISABLED));
}

}  // namespace

const CommandRow* find_command(std::string_view kind) {
  for (const auto& row : COMMANDS)
    if (row.kind == kind) return &row;
  return nullptr;
}

namespace {

// The end of every command: a failure goes back as "error", a success is recorded as its row says.
void finish_command(const CommandRow& row, const HandlerResult& result, const ipc::ConnWriterHandle& writer,
                    ConnSubscriptions& subs) {
  if (!result.ok()) {
    // Handlers' texts may quote what the client sent (a decoder names the value it refused):
    // bounded, the answer always fits in a frame.
    send_error(writer, clip_text(result.error().message, MAX_ERROR_CHARS));
    return;
  }
  switch (row.on_success) {
    case OnSuccess::AttachSession:
      if (result->id) subs.attached_sessions.push_back(*result->id);
      break;
    case OnSuccess::RecordStream:
      if (result->id) subs.subscribed_streams.push_back(*result->id);
      break;
    case OnSuccess::NotePresence:
      subs.presence_subscribed = true;
      break;
    case OnSuccess::Nothing:
      break;
  }
}

// A stream send read where it lies; false, having done nothing, when its base64 text is not
// strict, for the general decoder to answer (it may hold an escape JSON reads as a base64 byte).
bool dispatch_stream_send(Broker& broker, const ipc::StreamSendView& send,
                          const ipc::ConnWriterHandle& writer, ConnSubscriptions& subs,
                          const std::function<void()>& frame_done) {
  auto bytes = base::b64_decode(send.data_b64);
  if (!bytes.ok()) return false;
  frame_done();
  const CommandRow& row = *find_command("net-stream-send");
  if (auto refused = refused_without_host(broker, row, nullptr)) {
    finish_command(row, *refused, writer, subs);
    return true;
  }
  const ipc::NetStreamSendReq req{send.stream_id, {}, send.op_id, send.finish};
  finish_command(row, run_net_stream_send(broker, req, std::move(*bytes), writer), writer, subs);
  return true;
}

}  // namespace

void dispatch_command(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer,
                      ConnSubscriptions& subs) {
  const CommandRow* row = find_command(command.kind);
  if (row == nullptr) {
    send_error(writer, "unknown command kind " + clip_text(command.kind));
    return;
  }
  if (auto refused = refused_without_host(broker, *row, &command)) {
    finish_command(*row, *refused, writer, subs);
    return;
  }
  finish_command(*row, row->handler(broker, command, writer), writer, subs);
}

namespace {

bool is_costly(const base::Error& error) {
  return base::detail_of<base::ValueBytesExceeded>(error) != nullptr;
}

// A command frame refused for what its values would cost: answered as a bad payload of its kind,
// or as an unknown kind, and the connection goes on. False when the body is no envelope.
bool refuse_costly(const base::Error& error, base::ByteView body, const ipc::ConnWriterHandle& writer) {
  auto kind = ipc::decode_kind(body);
  if (!kind.ok() && !is_costly(kind.error())) return false;
  if (!kind.ok()) {
    send_error(writer, kind.error().message);
  } else if (find_command(*kind) == nullptr) {
    send_error(writer, "unknown command kind " + clip_text(*kind));
  } else {
    send_error(writer, "bad " + *kind + " payload: " + error.message);
  }
  return true;
}

}  // namespace

bool dispatch_frame(Broker& broker, base::ByteView body, const ipc::ConnWriterHandle& writer,
                    ConnSubscriptions& subs, const std::function<void()>& frame_done) {
  if (auto send = ipc::read_stream_send_frame(body);
      send && dispatch_stream_send(broker, *send, writer, subs, frame_done))
    return true;
  // A frame the budget counted is looked at for its kind first, so an unknown one costs no more
  // than its bytes; its decoding builds within the room the frame holds.
  if (ipc::FrameReader::counted(body.size())) {
    auto kind = ipc::decode_kind(body);
    if (!kind.ok()) {
      // Its own keys alone would cost too much: refused, with no kind to name.
      if (!is_costly(kind.error())) return false;
      send_error(writer, kind.error().message);
      return true;
    }
    if (find_command(*kind) == nullptr) {
      send_error(writer, "unknown command kind " + clip_text(*kind));
      return true;
    }
  }
  auto command = ipc::decode_command(body);
  if (!command.ok()) return is_costly(command.error()) && refuse_costly(command.error(), body, writer);
  // The command may wait (a dial, a held input): the frame's room is not kept out of the budget
  // meanwhile, and what it keeps of the frame is its decoded payload.
  frame_done();
  dispatch_command(broker, *command, writer, subs);
  return true;
}

}  // namespace orv::broker
