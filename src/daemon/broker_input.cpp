/*
 * Puts input from a connection on a session's terminal queue, found either by session id or by
 * endpoint name. Both handlers decode the payload and its base64 first, then hold the sessions
 * lock just long enough to copy the queue's shared handle, and enqueue after releasing it. Input
 * with an op id also passes through the effect journal, so that a repeated request does not type
 * twice.
 */
#include "daemon/broker_input.hpp"

#include <string>

#include "base/base64.hpp"
#include "base/diag.hpp"
#include "daemon/broker.hpp"
#include "daemon/broker_payload.hpp"
#include "daemon/broker_session.hpp"
#include "daemon/broker_sessions.hpp"
#include "daemon/effect.hpp"
#include "daemon/msg.hpp"

namespace orv::daemon {
namespace {

// Brain input always counts as delivered: a full queue drops the bytes and shows only as
// backpressure.
base::Status deliver_input(InputQueue& queue, const base::Bytes& bytes) {
  (void)enqueue_input(queue, bytes);
  return base::ok();
}

}  // namespace

HandlerResult handle_input(Broker& broker, const Envelope& command, const ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<InputReq>(command, "input"));
  auto bytes = base::b64_decode(req.data_b64);
  if (!bytes.ok()) return handler_fail("bad input base64: " + bytes.error().message);
  std::shared_ptr<InputQueue> queue;
  {
    std::lock_guard lock(broker.sessions()->mutex);
    auto it = broker.sessions()->entries.find(req.session_id);
    if (it == broker.sessions()->entries.end())
      return handler_fail("no such session " + std::to_string(req.session_id));
    // The copied handle keeps the queue alive if the session's entry is removed once the lock is
    // released.
    queue = it->second.input;
  }
  // Without an op id there is nothing to recognise a repeat by, so the input skips the journal and
  // gets no applied reply.
  if (!req.op_id) {
    (void)deliver_input(*queue, *bytes);
    return handler_done();
  }
  // The pty kind is not durable: its keys are remembered in memory alone, so a repeat after a
  // restart is typed again.
  auto outcome = broker.journal()->run_once({req.session_id, *req.op_id}, EffectKind::pty,
                                            [&] { return deliver_input(*queue, *bytes); });
  if (!outcome.ok()) return handler_fail("input enqueue failed: " + outcome.error().message);
  // If session 7 sends op 42 twice with ack set, the bytes are enqueued once and the replies carry
  // true, then false.
  if (req.ack)
    send_envelope(writer, applied_envelope(req.session_id, *req.op_id, *outcome == EffectOutcome::AppliedNow));
  return handler_done();
}

HandlerResult handle_endpoint_input(Broker& broker, const Envelope& command, const ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<EndpointInputReq>(command, "endpoint-input"));
  auto bytes = base::b64_decode(req.data_b64);
  if (!bytes.ok()) return handler_fail("bad endpoint-input base64: " + bytes.error().message);
  std::shared_ptr<InputQueue> queue;
  {
    std::lock_guard lock(broker.sessions()->mutex);
    // Entries are keyed by session id, so an endpoint needs a scan; the first match takes the
    // input.
    for (auto& [id, entry] : broker.sessions()->entries) {
      if (entry.endpoint == req.endpoint) {
        queue = entry.input;
        break;
      }
    }
  }
  // An unknown endpoint is an ordinary answer of false, not a handler failure.
  if (!queue) {
    send_envelope(writer, endpoint_injected_envelope(req.endpoint, false));
    return handler_done();
  }
  // Logged before the enqueue, which moves the bytes away.
  base::diag_line("ENDPOINT_INJECT:" + req.endpoint + " (" + std::to_string(bytes->size()) +
                  " bytes, idle-direct — activity not yet gated)");
  (void)enqueue_input(*queue, std::move(bytes).value());
  send_envelope(writer, endpoint_injected_envelope(req.endpoint, true));
  return handler_done();
}

}  // namespace orv::daemon
