#pragma once
// The session commands: "spawn", "kill", "resize", "sessions"; the exit watcher; the session's
// input queue.

#include <cstdint>
#include <memory>
#include <string>

#include "broker/dispatch.hpp"
#include "broker/session.hpp"

namespace orv::broker {

// Success carries the new session id.
HandlerResult handle_spawn(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer);
HandlerResult handle_kill(Broker& broker, const ipc::Envelope& command);
HandlerResult handle_resize(Broker& broker, const ipc::Envelope& command,
                            const ipc::ConnWriterHandle& writer);
// "sessions": one row per session, in the table's order.
HandlerResult handle_sessions(Broker& broker, const ipc::ConnWriterHandle& writer);

// The broker's end: closes the table to new sessions, kills every session's program, then drops the entries,
// which joins their threads (each exit watcher finds its entry gone and leaves it to this).
void end_sessions(SessionsTable& table);

}  // namespace orv::broker
