/*
 * Answers the network commands according to whether the broker has a network host. Status always
 * gets a reply envelope, while the other commands report through the handler result and leave the
 * writer unused. Requests with a payload are decoded before the host is looked at, so a malformed
 * one is refused for its content whether or not a host exists.
 */
#include "daemon/broker_net.hpp"

#include <string>

#include "base/base64.hpp"
#include "daemon/broker.hpp"
#include "daemon/broker_payload.hpp"
#include "daemon/msg.hpp"

namespace orv::daemon {

// Every handler checks, in its own order, the payload, the base64 where there is one, and the
// presence of the network host. The paths for a present host come with the network host.

HandlerResult handle_net_status(Broker& broker, const ConnWriterHandle& writer) {
  // Filled in completely before the host is looked at, so a broker without one gives a normal
  // reply: disabled, null address, zero connections.
  NetStatusReply reply;
  reply.enabled = false;
  reply.addr = nullptr;
  reply.conn_count = 0;
  if (broker.net() != nullptr) {
    // TODO(net): node id, address and connection count of the host.
    reply.enabled = true;
  }
  send_envelope(writer, reply_envelope("net-status-reply", reply));
  return handler_done();
}

HandlerResult handle_net_dial(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  // Decoding serves purely as a check here: on failure the macro returns the error at once, ahead
  // of the answer about the host.
  ORV_TRY_ASSIGN(auto req, decode_payload<NetDialReq>(command, "net-dial"));
  (void)req;
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabledNoHost));
  return handler_fail("net-dial failed: not available");
}

HandlerResult handle_net_dial_loopback(Broker& broker, const ConnWriterHandle&) {
  // This command receives no envelope, so the host is the first thing checked.
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabledNoHost));
  return handler_fail("not available");
}

HandlerResult handle_pair_join(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  ORV_TRY_ASSIGN(auto req, decode_payload<PairJoinReq>(command, "pair-join"));
  (void)req;
  // Dialling and pairing answer with kNetDisabledNoHost, whereas the stream and presence handlers
  // below use kNetDisabled. Keep each group on its own constant, since the text reaches the
  // caller.
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabledNoHost));
  return handler_fail("not available");
}

HandlerResult handle_net_stream_open(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  ORV_TRY_ASSIGN(auto req, decode_payload<NetStreamOpenReq>(command, "net-stream-open"));
  (void)req;
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabled));
  return handler_fail("net-stream-open failed: not available");
}

HandlerResult handle_net_stream_send(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  ORV_TRY_ASSIGN(auto req, decode_payload<NetStreamSendReq>(command, "net-stream-send"));
  auto bytes = base::b64_decode(req.data_b64);
  // Without a host, bad base64 is still reported as such, and only well-formed data gets the
  // kNetDisabled answer. Moving the host check up would change which error the caller sees.
  if (!bytes.ok()) return handler_fail("bad net-stream-send base64: " + bytes.error().message);
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabled));
  return handler_fail("net-stream-send failed: not available");
}

HandlerResult handle_net_streams(Broker& broker, const ConnWriterHandle&) {
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabled));
  return handler_fail("not available");
}

HandlerResult handle_net_stream_subscribe(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  ORV_TRY_ASSIGN(auto req, decode_payload<NetStreamSubscribeReq>(command, "net-stream-subscribe"));
  (void)req;
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabled));
  return handler_fail("not available");
}

HandlerResult handle_net_presence_subscribe(Broker& broker, const Envelope& command, const ConnWriterHandle&) {
  // As with the stream subscription, the payload is checked first, so a bad request and an absent
  // host stay distinguishable.
  ORV_TRY_ASSIGN(auto req, decode_payload<NetPresenceSubscribeReq>(command, "net-presence-subscribe"));
  (void)req;
  if (broker.net() == nullptr) return handler_fail(std::string(kNetDisabled));
  return handler_fail("not available");
}

void release_net_subscriptions(NetHost&, const ConnWriterHandle&, std::span<const std::uint64_t>, bool) {
  // TODO(net): NetHost::unsubscribe_stream for each stream, then unsubscribe_presence.
}

}  // namespace orv::daemon
