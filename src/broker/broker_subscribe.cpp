/*
 * Attaches a connection to a session and detaches it again. Both handlers decode the payload, find
 * the session under the table's mutex, and only then take that session's own lock, so the two are
 * not held together here. Subscribing translates the requested intent, lets choose_subscribe_role
 * decide, and translates the chosen role back for the reply.
 */
#include "broker/broker_subscribe.hpp"

#include <string>

#include "base/diag.hpp"
#include "broker/broker.hpp"
#include "broker/broker_payload.hpp"
#include "broker/session.hpp"
#include "broker/session_lock.hpp"
#include "broker/subscribers.hpp"
#include "ipc/msg.hpp"

namespace orv::daemon {
namespace {

SubscribeIntent intent_of(AttachIntent intent) {
  switch (intent) {
    case AttachIntent::viewer:
      return SubscribeIntent::viewer;
    case AttachIntent::take:
      return SubscribeIntent::take;
    case AttachIntent::control:
      break;
  }
  // Reached for control, and also for a value outside the enumeration.
  return SubscribeIntent::control;
}

SubscribeOutcome outcome_of(const RoleChoice& choice) {
  switch (choice.role) {
    case SubscribeRole::controller:
      return SubscribeOutcome::controller();
    case SubscribeRole::viewer:
      return SubscribeOutcome::viewer();
    case SubscribeRole::busy_controlled:
      return SubscribeOutcome::busy_controlled(choice.by.value_or(""));
    case SubscribeRole::took_control:
      return SubscribeOutcome::took_control();
  }
  return SubscribeOutcome::controller();
}

// Takes the handle out while the mutex is held, so callers can lock the session after the table is
// free again; null means the id is unknown.
SessionHandle find_session(Broker& broker, std::uint64_t id) {
  std::lock_guard lock(broker.sessions()->mutex);
  auto it = broker.sessions()->entries.find(id);
  if (it == broker.sessions()->entries.end()) return nullptr;
  return it->second.session;
}

}  // namespace

HandlerResult handle_subscribe(Broker& broker, const Envelope& command, const ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<SubscribeReq>(command, "subscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) return handler_fail("no such session " + std::to_string(req.session_id));
  RoleChoice choice;
  {
    // The inner scope releases the session before the reply is sent; only the copied choice is
    // needed by then.
    SessionLock lock(*session);
    choice = choose_subscribe_role(*session, writer, req.from_seq, intent_of(req.intent), req.by);
  }
  send_envelope(writer, subscribed_envelope(req.session_id, outcome_of(choice)));
  return handler_done(req.session_id);
}

HandlerResult handle_unsubscribe(Broker& broker, const Envelope& command, const ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<UnsubscribeReq>(command, "unsubscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) {
    base::diag_line("DBG unsubscribe: no session " + std::to_string(req.session_id));
    // Success, because a failure would be sent back as an "error" event.
    return handler_done();
  }
  SessionLock lock(*session);
  detach_connection(*session, writer);
  return handler_done();
}

}  // namespace orv::daemon
