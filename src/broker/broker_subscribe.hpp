#pragma once
// The subscription commands: "subscribe" and "unsubscribe".

#include "broker/broker_handler.hpp"

namespace orv::daemon {

// Success carries the session id, whatever the role given (busy included).
HandlerResult handle_subscribe(Broker& broker, const Envelope& command, const ConnWriterHandle& writer);
// Never replies; an unknown session is only a diagnostic line.
HandlerResult handle_unsubscribe(Broker& broker, const Envelope& command, const ConnWriterHandle& writer);

}  // namespace orv::daemon
