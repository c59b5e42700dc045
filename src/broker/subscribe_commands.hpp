#pragma once
// The subscription commands, "subscribe" and "unsubscribe", and the choice of the role a
// subscriber gets: controller, viewer, busy or take-over. Attaching and detaching are the
// fan-out's (broker/fanout.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_safety.hpp"
#include "broker/dispatch.hpp"
#include "broker/session.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

enum class SubscribeRole : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };

struct RoleChoice {
  SubscribeRole role = SubscribeRole::Controller;
  std::optional<std::string> by;  // only for busy_controlled
};

// The controller/viewer/busy/take-over decision; attaches as it decides.
RoleChoice choose_subscribe_role(Session& session, const ipc::ConnWriterHandle& writer,
                                 std::uint64_t from_seq, ipc::AttachIntent intent,
                                 const std::optional<std::string>& by) REQUIRES(session.capability());

// Success carries the session id, whatever the role given (busy included).
HandlerResult handle_subscribe(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer);
// Never replies; an unknown session is only a diagnostic line.
HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
