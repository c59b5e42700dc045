#pragma once
// The input commands: "input" (by session id, exactly once per op id) and "endpoint-input"
// (by endpoint name).

#include "broker/dispatch.hpp"

namespace orv::broker {

HandlerResult handle_input(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer);
HandlerResult handle_endpoint_input(Broker& broker, const ipc::Envelope& command,
                                    const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
