#pragma once
// The connection loop: the hello, then one command at a time, then the clean-up.

#include "broker/dispatch.hpp"
#include "platform/local_socket.hpp"

namespace orv::broker {

// The body of one connection thread, given the accepted stream and a second handle on it for
// the connection's writer: checks the hello (a bad one closes the connection without an answer
// and returns its error), then serves one command at a time until the first read error, and
// finally detaches the connection from every session, stream and presence subscription it made.
base::Status handle_connection(const std::shared_ptr<Broker>& broker, platform::LocalStream stream,
                               platform::LocalStream send_half);

}  // namespace orv::broker
