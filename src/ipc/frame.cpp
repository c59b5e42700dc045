/*
 * Judges a peer's hello and answers with ok or an invalid-data status naming the found and the
 * wanted value.
 */
#include "ipc/frame.hpp"

namespace orv::ipc {

std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

base::Status check_hello(const Hello& hello, Role expected) {
  // There is no upper bound: with PROTOCOL_VERSION at 1, version 0 is refused and 2 passes.
  if (hello.protocol_version < PROTOCOL_VERSION) {
    return base::invalid_data("peer protocol version " + std::to_string(hello.protocol_version) +
                              " below minimum supported " + std::to_string(PROTOCOL_VERSION));
  }
  if (hello.role != expected) {
    return base::invalid_data("expected peer role " + std::string(role_display(expected)) + ", got " +
                              std::string(role_display(hello.role)));
  }
  return base::ok();
}

}  // namespace orv::ipc
