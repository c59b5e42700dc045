/*
 * Turns the result of checking a peer's hello into readable text or a base::Error. The check
 * yields a typed refusal or nothing, so callers can inspect the reason before it is flattened into
 * a message.
 */
#include "daemon/frame.hpp"

namespace orv::daemon {

std::string_view role_display(Role role) { return role == Role::broker ? "Broker" : "Brain"; }

std::string handshake_message(const HandshakeError& error) {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  // A third alternative added to HandshakeError would make this get throw, so it needs its own
  // branch above.
  const auto& r = std::get<UnexpectedRole>(error);
  return "expected peer role " + std::string(role_display(r.expected)) + ", got " + std::string(role_display(r.got));
}

base::Error handshake_error(const HandshakeError& error) { return base::invalid_data(handshake_message(error)); }

std::optional<HandshakeError> check_hello(const Hello& hello, Role expected) {
  // Version comes before role, so a peer wrong in both is reported as too old. A higher version
  // passes.
  if (hello.protocol_version < PROTOCOL_VERSION) return IncompatibleVersion{hello.protocol_version, PROTOCOL_VERSION};
  if (hello.role != expected) return UnexpectedRole{expected, hello.role};
  return std::nullopt;
}

}  // namespace orv::daemon
