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

// The depth from ORV_INPUT_QUEUE_DEPTH (4096 when absent, unusable or 0).
std::uint64_t input_queue_depth();

// The broker's end: kills every session's program, then drops the entries, which joins their
// threads (each exit watcher finds its entry gone and leaves it to this).
void end_sessions(SessionsTable& table);

// Creates the queue and starts its writer thread, which writes each chunk to the terminal.
std::shared_ptr<InputQueue> make_input_queue(std::shared_ptr<term::PtySession> pty, std::string endpoint);

// Never waits: true when queued; a full queue drops the chunk and raises the backpressure flag
// (mirrored into info.json when it changes).
bool enqueue_input(InputQueue& queue, base::Bytes chunk);

}  // namespace orv::broker
