/*
 * Opens the local IPC channel and builds and checks the hello that starts a connection. The check
 * runs from the envelope's kind through its payload to version and role, and stops at the first
 * failure.
 */
#include "daemon/transport.hpp"

namespace orv::daemon {

namespace transport {

base::Result<platform::LocalListener> listen(std::string_view name) { return platform::LocalListener::bind(name); }

base::Result<platform::LocalStream> connect(std::string_view name) { return platform::local_connect(name); }

}  // namespace transport

Envelope hello_envelope(Role role) { return Envelope::make("hello", base::write_json(Hello::make(role))); }

base::Result<Hello> check_hello_envelope(const Envelope& envelope, Role expected) {
  // Checked before decoding, so another kind of envelope is reported by name and not as a
  // malformed hello.
  if (envelope.kind != "hello") return base::invalid_data("expected hello frame, got kind " + envelope.kind);
  ORV_TRY_ASSIGN(Hello hello, base::read_json<Hello>(envelope.payload));
  if (auto refused = check_hello(hello, expected)) return handshake_error(*refused);
  return hello;
}

}  // namespace orv::daemon
