/*
 * Raises the owner's restart flag if there is one and answers either way; nothing here performs
 * the restart itself.
 */
#include "broker/brain_restart.hpp"

#include <atomic>

#include "broker/broker.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

HandlerResult handle_brain_restart(Broker& broker, const ipc::Envelope&,
                                   const ipc::ConnWriterHandle& writer) {
  bool honored = false;
  // Null until a flag is installed; the reply then carries false, yet the command succeeds.
  if (const auto* flag = broker.restart_flag()) {
    (*flag)->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(writer, reply_envelope("brain-restarted", ipc::BrainRestarted{honored}));
  return handler_done();
}

}  // namespace orv::broker
