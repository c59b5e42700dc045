#pragma once
// A session's subscribers: the controller and viewers, their feeds, the numbered output fan-out
// and the info.json fields that mirror who is watching; and the subscription commands,
// "subscribe" and "unsubscribe", that attach and detach them.
//
// Every fan-out function here runs with the session's lock held by the caller (SessionLock), as
// their annotations say. A subscriber's feed (broker/subscriber_feeds.hpp) runs on its
// connection writer's thread and never takes that lock: it owns its queue's receiving half and
// shares only the session's ring, atomics and last frame, so a slow subscriber cannot stall the
// output reader, and costs no thread of its own. Whatever gives a subscriber's queue an item, or
// closes it, wakes that subscriber's writer; whatever withdraws a subscriber (unsubscribe, the
// connection's end, a take-over or replacement, an eviction, the stall rule) takes its feed
// back from the writer, so what it held is let go at once, however slowly its brain reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/thread_safety.hpp"
#include "broker/dispatch.hpp"
#include "broker/session.hpp"
#include "ipc/conn_writer.hpp"

namespace orv::broker {

enum class SubscribeRole : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };
enum class SubscribeIntent : std::uint8_t { Viewer, Control, Take };

struct RoleChoice {
  SubscribeRole role = SubscribeRole::Controller;
  std::optional<std::string> by;  // only for busy_controlled
};

// The controller/viewer/busy/take-over decision; attaches as it decides.
RoleChoice choose_subscribe_role(Session& session, const ipc::ConnWriterHandle& writer,
                                 std::uint64_t from_seq, SubscribeIntent intent,
                                 const std::optional<std::string>& by) REQUIRES(session.capability());

// Success carries the session id, whatever the role given (busy included).
HandlerResult handle_subscribe(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer);
// Never replies; an unknown session is only a diagnostic line.
HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
