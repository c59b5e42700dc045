/*
 * Decides which role a subscribing connection gets and carries out the subscribe and unsubscribe
 * commands. A command is decoded, its session looked up in the broker's table, and the session
 * locked while the role is chosen, because choosing already attaches the writer. The reply goes
 * out once that lock is released, after the info.json changes noted inside were written.
 * Unsubscribing detaches by writer, under the same lock.
 */
#include "broker/subscribe_commands.hpp"

#include <string>
#include <utility>

#include "base/diag.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/fanout.hpp"
#include "broker/session.hpp"
#include "broker/session_lock.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

RoleChoice choose_subscribe_role(Session& session, const ipc::ConnWriterHandle& writer,
                                 std::uint64_t from_seq, ipc::AttachIntent intent,
                                 const std::optional<std::string>& by) {
  if (intent == ipc::AttachIntent::Viewer) {
    // At the cap nothing is attached; the reason travels in `by`, where a busy answer otherwise
    // carries the controller's name.
    if (session.viewers.size() >= VIEWER_CAP) return {SubscribeRole::BusyControlled, "viewer cap reached"};
    attach_viewer(session, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  // Two empty optionals compare equal, so an unnamed subscriber replaces an unnamed controller
  // just as a named one replaces its own earlier connection.
  if (session.controller->by == by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  // An unnamed subscriber facing a named controller becomes a viewer, even with Take; past this
  // point `by` is set, which the `*by` below relies on.
  if (!by) {
    attach_viewer(session, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller->by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (intent == ipc::AttachIntent::Take) {
    // The old controller's feed goes first, so "displaced" is the last it hears of the session.
    const ipc::ConnWriterHandle displaced = session.controller->writer;
    drop_controller_slot(session);
    send_envelope(displaced, ipc::displaced_envelope(session.session_id, *by));
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::TookControl, std::nullopt};
  }
  return {SubscribeRole::BusyControlled, session.controller->by};
}

namespace {

ipc::SubscribeOutcome outcome_of(const RoleChoice& choice) {
  switch (choice.role) {
    case SubscribeRole::Controller:
      return ipc::SubscribeOutcome::controller();
    case SubscribeRole::Viewer:
      return ipc::SubscribeOutcome::viewer();
    case SubscribeRole::BusyControlled:
      return ipc::SubscribeOutcome::busy_controlled(choice.by.value_or(""));
    case SubscribeRole::TookControl:
      return ipc::SubscribeOutcome::took_control();
  }
  return ipc::SubscribeOutcome::controller();
}

// Returns the handle by value, so callers lock the session only after the table access has ended;
// an unknown id gives nullptr.
SessionHandle find_session(Broker& broker, std::uint64_t id) {
  return broker.sessions()->with_entries([&](auto& entries) -> SessionHandle {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    return it->second.session;
  });
}

}  // namespace

HandlerResult handle_subscribe(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::SubscribeReq>(command, "subscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) return handler_fail("no such session " + std::to_string(req.session_id));
  RoleChoice choice;
  {
    SessionLock lock(*session);
    choice = choose_subscribe_role(*session, writer, req.from_seq, req.intent, req.by);
  }
  send_envelope(writer, subscribed_envelope(req.session_id, outcome_of(choice)));
  return handler_done(req.session_id);
}

HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::UnsubscribeReq>(command, "unsubscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) {
    base::diag_line("DBG ", "unsubscribe: no session " + std::to_string(req.session_id));
    return handler_done();
  }
  SessionLock lock(*session);
  detach_connection(*session, writer);
  return handler_done();
}

}  // namespace orv::broker
