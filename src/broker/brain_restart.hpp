#pragma once
// The "brain-restart" command: a brain asks the broker's owner to restart it.

#include "broker/dispatch.hpp"

namespace orv::broker {

// "brain-restart": raises the restart flag when the owner installed one.
HandlerResult handle_brain_restart(Broker& broker, const ipc::Envelope& command,
                                   const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
