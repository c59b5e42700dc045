#pragma once
// Opening the IPC channel and the one-way hello: the client sends one, the server checks it
// and never answers.

#include <string_view>

#include "base/result.hpp"
#include "daemon/codec.hpp"
#include "daemon/frame.hpp"
#include "platform/local_socket.hpp"

namespace orv::daemon {

namespace transport {
// A blocking listener on the local socket name.
base::Result<platform::LocalListener> listen(std::string_view name);
// One blocking connect attempt; waiting for a broker that is not up yet is the caller's loop.
base::Result<platform::LocalStream> connect(std::string_view name);
}  // namespace transport

// The "hello" envelope for a role.
Envelope hello_envelope(Role role);
// Checks the first envelope of a connection: kind "hello", a Hello payload, a version of at
// least 1 and the expected role. Every refusal is invalid data.
base::Result<Hello> check_hello_envelope(const Envelope& envelope, Role expected);

template <FrameWritable S>
base::Status send_hello(S& stream, Role role) {
  return write_frame(stream, hello_envelope(role));
}

template <FrameReadable S>
base::Result<Hello> serve_hello(S& stream, Role expected) {
  ORV_TRY_ASSIGN(Envelope envelope, read_frame(stream));
  return check_hello_envelope(envelope, expected);
}

}  // namespace orv::daemon
