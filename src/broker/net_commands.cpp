/*
 * Carries out the broker's network commands: status, dialing, pairing, opening, writing and
 * listing streams, and subscriptions. A handler decodes its payload, calls the network host and
 * sends its answer through the connection's writer, while a refusal is returned as handler_fail
 * text instead of an envelope. Dial and stream-open store the new id in the host's op maps inside
 * the journaled effect and read it back afterwards, so that one lookup serves first runs and
 * repeats alike. A stream send is split into decoding and running, so the base64 can be checked
 * without a broker. The last function undoes the subscriptions made for a writer.
 */
#include "broker/net_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/diag.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/effect.hpp"
#include "broker/op_owner.hpp"
#include "broker/pair_join_reply.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "net/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "quic/types.hpp"

namespace orv::broker {

// A handler here runs only with a network host: its row in the command table says so, and the
// dispatcher answers for a broker bound without one, after the payload (and a send's base64)
// have been checked, as a handler would have. Each handler then decodes an address or calls the host.
// Commands with an op_id run their effect through the journal under (NET_EFFECT_SESSION, op_id), whose lines
// name the command, its target and the id it produced, and answer from the host's op maps, so a first run and
// a replay give the same ids. Before that, the op_id is claimed for the command and its target, so no other
// use of it is answered from the journal (op_owner.hpp).

namespace {

using base::Json;

// Puts `what` in front of the parser's message, so the caller passes a prefix that names the
// command and the field and ends in a colon and a space.
base::Result<net::PeerAddress> decode_addr(const Json& value, std::string_view what) {
  auto addr = net::peer_address_from_json(value);
  if (!addr.ok()) return base::other_error(std::string(what) + addr.error().message);
  return std::move(addr).value();
}

// Returned when the journal reports the dial as applied but the host has no connection under that
// op_id. Repeating the same op_id would not dial again, which is why the text asks for a fresh
// one.
constexpr std::string_view DIAL_GONE =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
    "op_id";
constexpr std::string_view OPEN_GONE =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
    "op_id";
// Differs from DIAL_GONE: here the op map still gave a connection id, but the host could not name
// the remote end of that connection.
constexpr std::string_view DIAL_MISSING = "dialed connection missing from the conn table";

}  // namespace

// Unlike the other handlers, this one tests the host pointer, because having no host is an
// ordinary answer here: enabled false, a null address and a count of 0.
HandlerResult handle_net_status(Broker& broker, const ipc::Envelope&, const ipc::ConnWriterHandle& writer) {
  ipc::NetStatusReply reply;
  if (nethost::NetHost* host = broker.net()) {
    reply.enabled = true;
    reply.node_id_hex = host->node_id_hex();
    reply.addr = host->addr();
    reply.conn_count = host->conn_count();
  } else {
    reply.enabled = false;
    reply.addr = nullptr;
    reply.conn_count = 0;
  }
  send_envelope(writer, reply_envelope("net-status-reply", reply));
  return handler_done();
}

HandlerResult handle_net_dial(Broker& broker, const ipc::Envelope& command,
                              const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(ipc::NetDialReq req, decode_payload<ipc::NetDialReq>(command, "net-dial"));
  nethost::NetHost* host = broker.net();
  ORV_TRY_ASSIGN(net::PeerAddress addr, decode_addr(req.addr, "bad net-dial addr: "));

  // Without an op_id nothing is journaled or remembered: each repeat of the command dials again,
  // and the reply says applied now and carries no op_id.
  if (!req.op_id) {
    auto dialed = host->dial(addr);
    if (!dialed.ok()) return handler_fail(dialed.error().message);
    send_envelope(writer, ipc::net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                                   host->conn_remote_addr(dialed->conn_id)));
    return handler_done();
  }

  const std::uint64_t op_id = *req.op_id;
  // The use is built from the peer's id alone. A retry that reaches the same peer id through a
  // different address therefore counts as the same dial.
  const NetOpUse use = dial_use(quic::id_hex(addr.id));
  // A refused claim returns here, before the journal runs or the host dials. The claim is a local,
  // so it lives until the handler has sent its reply.
  ORV_TRY_ASSIGN(NetOpClaim claim, broker.op_owners().claim(op_id, use, *broker.journal()));
  auto outcome = broker.journal()->run_net_once(op_id, use, [&]() -> NetEffectResult {
    // The macro returns from the lambda, not from the handler. A failed dial thus becomes the
    // journal's outcome, and the check below adds the "net-dial failed: " prefix.
    ORV_TRY_ASSIGN(nethost::DialedConn dialed, host->dial(addr));
    // Must happen before the effect returns success, since the handler takes the connection id
    // from this map and not from the effect's result. Left out, even a first successful dial would
    // be answered with DIAL_GONE.
    host->record_dial_op(op_id, dialed.conn_id);
    return std::optional<std::uint64_t>(dialed.conn_id);
  });
  if (!outcome.ok()) return handler_fail("net-dial failed: " + outcome.error().message);
  auto conn_id = host->conn_for_dial_op(op_id);
  if (!conn_id) return handler_fail(std::string(DIAL_GONE));
  auto remote_id_hex = host->conn_remote_id_hex(*conn_id);
  if (!remote_id_hex) return handler_fail(std::string(DIAL_MISSING));
  // Tells the brain whether this very command dialed or an earlier one with the same op_id did.
  // For example, a first run that yields connection 7 answers 7 with true, and a repeat answers 7
  // with false.
  const bool applied_now = *outcome == EffectOutcome::AppliedNow;
  send_envelope(writer, ipc::net_dialed_envelope(*conn_id, *remote_id_hex, op_id, applied_now,
                                                 host->conn_remote_addr(*conn_id)));
  return handler_done();
}

// Takes nothing from the payload and has no op_id, so each command makes another loopback dial.
// The reply carries a null remote address.
HandlerResult handle_net_dial_loopback(Broker& broker, const ipc::Envelope&,
                                       const ipc::ConnWriterHandle& writer) {
  nethost::DialedConn dialed = broker.net()->dial_loopback();
  send_envelope(writer,
                ipc::net_dialed_envelope(dialed.conn_id, dialed.remote_id_hex, std::nullopt, true, nullptr));
  return handler_done();
}

HandlerResult handle_pair_join(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(ipc::PairJoinReq req, decode_payload<ipc::PairJoinReq>(command, "pair-join"));
  nethost::NetHost* host = broker.net();
  std::optional<net::PeerAddress> responder;
  // An absent responder address and an explicit JSON null mean the same: the host gets an empty
  // optional. An address that is present but malformed fails the command before any pairing
  // starts.
  if (req.responder_addr && !req.responder_addr->is_null()) {
    ORV_TRY_ASSIGN(auto addr, decode_addr(*req.responder_addr, "bad pair-join responder_addr: "));
    responder = std::move(addr);
  }
  // Whatever the host's pairing call returns is turned into a reply, so from here on the brain
  // gets a "pair-joined" envelope and not a handler failure.
  ipc::PairJoinReply reply = pair_join_reply(host->pair_join(req.subnet, req.code, responder));
  send_envelope(writer, reply_envelope("pair-joined", reply));
  return handler_done();
}

HandlerResult handle_net_stream_open(Broker& broker, const ipc::Envelope& command,
                                     const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(ipc::NetStreamOpenReq req,
                 decode_payload<ipc::NetStreamOpenReq>(command, "net-stream-open"));
  nethost::NetHost* host = broker.net();
  ipc::NetStreamOpened reply;
  // Copied from the request for both paths. It also holds on a repeat, because the claim below
  // ties the op_id to this connection.
  reply.conn_id = req.conn_id;
  if (!req.op_id) {
    auto stream = host->open_stream(req.conn_id);
    if (!stream.ok()) return handler_fail(stream.error().message);
    reply.stream_id = *stream;
    reply.applied_now = true;
    send_envelope(writer, reply_envelope("net-stream-opened", reply));
    return handler_done();
  }
  const std::uint64_t op_id = *req.op_id;
  const NetOpUse use = stream_open_use(req.conn_id);
  ORV_TRY_ASSIGN(NetOpClaim claim, broker.op_owners().claim(op_id, use, *broker.journal()));
  auto outcome = broker.journal()->run_net_once(op_id, use, [&]() -> NetEffectResult {
    ORV_TRY_ASSIGN(std::uint64_t stream_id, host->open_stream(req.conn_id));
    // Recorded inside the effect for the same reason as a dial: the stream id in the reply is
    // looked up by op_id after the journal returns.
    host->record_open_op(op_id, stream_id);
    return std::optional<std::uint64_t>(stream_id);
  });
  if (!outcome.ok()) return handler_fail("net-stream-open failed: " + outcome.error().message);
  auto stream_id = host->stream_for_open_op(op_id);
  if (!stream_id) return handler_fail(std::string(OPEN_GONE));
  reply.stream_id = *stream_id;
  reply.op_id = op_id;
  reply.applied_now = *outcome == EffectOutcome::AppliedNow;
  send_envelope(writer, reply_envelope("net-stream-opened", reply));
  return handler_done();
}

namespace {

// The request without a copy of its data: the base64 text is read where the frame's payload
// holds it. Every other field is read, and every bad payload refused, as the record decoder does.
struct SendRequest {
  ipc::NetStreamSendReq req;  // data_b64 left empty
  // Points into the command's payload, so a SendRequest must not outlive the envelope it was
  // decoded from. Null means the text, if there is one, is in req.data_b64.
  const std::string* data_b64 = nullptr;
};

// Finds the base64 string first, then decodes a copy of the payload in which that one member is
// empty. With stream_id 7 and data_b64 "QUJD", the record gets stream 7 and an empty text, while
// the pointer leads to "QUJD", which later decodes to the 3 bytes "ABC".
base::Result<SendRequest> decode_send_request(const ipc::Envelope& command) {
  const Json& payload = command.payload;
  const Json* text = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("data_b64");
    if (it != payload.end() && it->is_string()) text = &*it;
  }
  // A payload that is no object, or whose data_b64 is missing or not a string, goes whole to the
  // record decoder, so the decoder decides on it and words the error.
  if (!text) {
    ORV_TRY_ASSIGN(ipc::NetStreamSendReq req,
                   decode_payload<ipc::NetStreamSendReq>(command, "net-stream-send"));
    return SendRequest{std::move(req), nullptr};
  }
  ipc::Envelope rest;
  rest.payload = Json::object();
  // Members are compared by address, so just the one found above is blanked. Keeping its key with
  // an empty string lets the decoder still see a data_b64 of the right type.
  for (auto it = payload.begin(); it != payload.end(); ++it)
    rest.payload[it.key()] = &*it == text ? Json(std::string()) : *it;
  ORV_TRY_ASSIGN(ipc::NetStreamSendReq req, decode_payload<ipc::NetStreamSendReq>(rest, "net-stream-send"));
  return SendRequest{std::move(req), &text->get_ref<const std::string&>()};
}

}  // namespace

// Decodes just as handle_net_stream_send does, with the same error texts, and throws the bytes
// away. Keep the two in step, or a bad send would be refused differently depending on which of
// them sees it first.
base::Status check_net_stream_send(const ipc::Envelope& command, std::string_view) {
  ORV_TRY_ASSIGN(SendRequest request, decode_send_request(command));
  auto bytes = base::b64_decode(request.data_b64 ? *request.data_b64 : request.req.data_b64);
  if (!bytes.ok()) return base::other_error("bad net-stream-send base64: " + bytes.error().message);
  return base::ok();
}

HandlerResult handle_net_stream_send(Broker& broker, const ipc::Envelope& command,
                                     const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(SendRequest request, decode_send_request(command));
  auto bytes = base::b64_decode(request.data_b64 ? *request.data_b64 : request.req.data_b64);
  if (!bytes.ok()) return handler_fail("bad net-stream-send base64: " + bytes.error().message);
  return run_net_stream_send(broker, request.req, std::move(*bytes), writer);
}

// Expects the data already decoded in `bytes`. It must not read req.data_b64, which
// decode_send_request normally leaves empty.
HandlerResult run_net_stream_send(Broker& broker, const ipc::NetStreamSendReq& req, base::Bytes bytes,
                                  const ipc::ConnWriterHandle& writer) {
  nethost::NetHost* host = broker.net();
  if (!req.op_id) {
    // Nothing answers a send without an op id, so it need not wait for the peer: it is done
    // once the stream took the bytes, and a failure to deliver them shows in a later send.
    auto sent = host->send(req.stream_id, std::move(bytes), req.finish, nethost::SendUntil::Accepted);
    if (!sent.ok()) return handler_fail(sent.error().message);
    return handler_done();
  }
  const std::uint64_t op_id = *req.op_id;
  const NetOpUse use = stream_send_use(req.stream_id);
  ORV_TRY_ASSIGN(NetOpClaim claim, broker.op_owners().claim(op_id, use, *broker.journal()));
  auto outcome = broker.journal()->run_net_once(op_id, use, [&]() -> NetEffectResult {
    // The bytes are moved out, so this effect can run only once per call; a second run would find
    // them gone.
    ORV_TRY(host->send(req.stream_id, std::move(bytes), req.finish));
    // A send produces no new id, so the effect returns an empty optional. The reply is built from
    // the request and the outcome, with no op map lookup and no "gone" case.
    return std::optional<std::uint64_t>();
  });
  if (!outcome.ok()) return handler_fail("net-stream-send failed: " + outcome.error().message);
  ipc::NetSent reply;
  reply.stream_id = req.stream_id;
  reply.op_id = op_id;
  reply.applied_now = *outcome == EffectOutcome::AppliedNow;
  send_envelope(writer, reply_envelope("net-sent", reply));
  return handler_done();
}

HandlerResult handle_net_streams(Broker& broker, const ipc::Envelope&, const ipc::ConnWriterHandle& writer) {
  ipc::NetStreamsReply reply;
  reply.streams = broker.net()->list_streams();
  send_envelope(writer, reply_envelope("net-streams-reply", reply));
  return handler_done();
}

// Hands the writer itself to the host, along with the sequence number to start from. No envelope
// is sent here on success.
HandlerResult handle_net_stream_subscribe(Broker& broker, const ipc::Envelope& command,
                                          const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(ipc::NetStreamSubscribeReq req,
                 decode_payload<ipc::NetStreamSubscribeReq>(command, "net-stream-subscribe"));
  nethost::NetHost* host = broker.net();
  auto subscribed = host->subscribe_stream(req.stream_id, writer, req.from_seq);
  if (!subscribed.ok()) return handler_fail(subscribed.error().message);
  // Only a successful subscription reports its stream id in the result; it is the id that
  // release_net_subscriptions needs to undo it.
  return handler_done(req.stream_id);
}

// Past decoding there is no failure path, and the result carries no id: presence is a single
// subscription per writer on release, told by a flag instead of a list.
HandlerResult handle_net_presence_subscribe(Broker& broker, const ipc::Envelope& command,
                                            const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(ipc::NetPresenceSubscribeReq req,
                 decode_payload<ipc::NetPresenceSubscribeReq>(command, "net-presence-subscribe"));
  nethost::NetHost* host = broker.net();
  host->subscribe_presence(writer, req.from_seq);
  return handler_done();
}

// Pass the same writer the subscriptions were made with, since the host is asked to drop them by
// stream id and writer. An empty stream list with presence false does nothing.
void release_net_subscriptions(nethost::NetHost& host, const ipc::ConnWriterHandle& writer,
                               std::span<const std::uint64_t> streams, bool presence) {
  for (std::uint64_t stream_id : streams) host.unsubscribe_stream(stream_id, writer);
  if (presence) host.unsubscribe_presence(writer);
}

}  // namespace orv::broker
