#pragma once
// The input commands: "input" (by session id, exactly once per op id) and "endpoint-input"
// (by endpoint name).

#include "broker/dispatch.hpp"

namespace orv::daemon {

HandlerResult handle_input(Broker& broker, const Envelope& command, const ConnWriterHandle& writer);
HandlerResult handle_endpoint_input(Broker& broker, const Envelope& command, const ConnWriterHandle& writer);

}  // namespace orv::daemon
