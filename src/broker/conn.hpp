#pragma once
// The connection loop and the two commands without a module of their own.

#include "broker/dispatch.hpp"
#include "platform/local_socket.hpp"

namespace orv::broker {

// The body of one connection thread: checks the hello (a bad one closes the connection without
// an answer and returns its error), then serves one command at a time until the first read
// error, and finally detaches the connection from every session, stream and presence
// subscription it made.
base::Status handle_connection(const std::shared_ptr<Broker>& broker, platform::LocalStream stream);

// "sessions": one row per session, in the table's order.
HandlerResult handle_sessions(Broker& broker, const ipc::ConnWriterHandle& writer);
// "brain-restart": raises the restart flag when the owner installed one.
HandlerResult handle_brain_restart(Broker& broker, const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
