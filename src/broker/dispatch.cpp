#include "broker/dispatch.hpp"

#include <array>
#include <string>

#include "broker/broker.hpp"
#include "broker/clip_text.hpp"
#include "broker/conn.hpp"
#include "broker/input.hpp"
#include "broker/net_commands.hpp"
#include "broker/session_commands.hpp"
#include "broker/subscribers.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

void send_envelope(const ipc::ConnWriterHandle& writer, const ipc::Envelope& envelope) {
  (void)writer->send(envelope);
}

void send_error(const ipc::ConnWriterHandle& writer, std::string_view message) {
  send_envelope(writer, reply_envelope("error", ipc::ErrorEvent{std::string(message)}));
}

namespace {

// Far above any text of the broker's own; only quoted outside input makes a text this long.
constexpr std::size_t kMaxErrorChars = 4096;

// Adapters for the handlers that take no payload or answer nothing.
HandlerResult kill_row(Broker& b, const ipc::Envelope& e, const ipc::ConnWriterHandle&) {
  return handle_kill(b, e);
}
HandlerResult net_status_row(Broker& b, const ipc::Envelope&, const ipc::ConnWriterHandle& w) {
  return handle_net_status(b, w);
}
HandlerResult net_dial_loopback_row(Broker& b, const ipc::Envelope&, const ipc::ConnWriterHandle& w) {
  return handle_net_dial_loopback(b, w);
}
HandlerResult net_streams_row(Broker& b, const ipc::Envelope&, const ipc::ConnWriterHandle& w) {
  return handle_net_streams(b, w);
}
HandlerResult sessions_row(Broker& b, const ipc::Envelope&, const ipc::ConnWriterHandle& w) {
  return handle_sessions(b, w);
}
HandlerResult brain_restart_row(Broker& b, const ipc::Envelope&, const ipc::ConnWriterHandle& w) {
  return handle_brain_restart(b, w);
}

constexpr std::array<CommandRow, 18> kCommands{{
    {"spawn", handle_spawn, OnSuccess::attach_session},
    {"subscribe", handle_subscribe, OnSuccess::attach_session},
    {"unsubscribe", handle_unsubscribe, OnSuccess::nothing},
    {"input", handle_input, OnSuccess::nothing},
    {"resize", handle_resize, OnSuccess::nothing},
    {"kill", kill_row, OnSuccess::nothing},
    {"net-status", net_status_row, OnSuccess::nothing},
    {"net-dial", handle_net_dial, OnSuccess::nothing},
    {"net-dial-loopback", net_dial_loopback_row, OnSuccess::nothing},
    {"pair-join", handle_pair_join, OnSuccess::nothing},
    {"net-stream-open", handle_net_stream_open, OnSuccess::nothing},
    {"net-stream-send", handle_net_stream_send, OnSuccess::nothing},
    {"net-streams", net_streams_row, OnSuccess::nothing},
    {"sessions", sessions_row, OnSuccess::nothing},
    {"endpoint-input", handle_endpoint_input, OnSuccess::nothing},
    {"net-stream-subscribe", handle_net_stream_subscribe, OnSuccess::record_stream},
    {"net-presence-subscribe", handle_net_presence_subscribe, OnSuccess::note_presence},
    {"brain-restart", brain_restart_row, OnSuccess::nothing},
}};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view kind) {
  for (const auto& row : kCommands)
    if (row.kind == kind) return &row;
  return nullptr;
}

void dispatch_command(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer,
                      ConnSubscriptions& subs) {
  const CommandRow* row = find_command(command.kind);
  if (row == nullptr) {
    send_error(writer, "unknown command kind " + clip_text(command.kind));
    return;
  }
  auto result = row->handler(broker, command, writer);
  if (!result.ok()) {
    // Handlers' texts may quote what the client sent (a decoder names the value it refused):
    // bounded, the answer always fits in a frame.
    send_error(writer, clip_text(result.error().message, kMaxErrorChars));
    return;
  }
  switch (row->on_success) {
    case OnSuccess::attach_session:
      if (result->id) subs.attached_sessions.push_back(*result->id);
      break;
    case OnSuccess::record_stream:
      if (result->id) subs.subscribed_streams.push_back(*result->id);
      break;
    case OnSuccess::note_presence:
      subs.presence_subscribed = true;
      break;
    case OnSuccess::nothing:
      break;
  }
}

}  // namespace orv::broker
