#pragma once
// Reading a command's payload and building replies, with the broker's texts for bad payloads.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "broker/broker_handler.hpp"
#include "ipc/frame.hpp"

namespace orv::daemon {

// The payload as T, or the handler failure "bad {kind} payload: {decoder's message}".
template <class T>
base::Result<T> decode_payload(const Envelope& command, std::string_view kind) {
  auto decoded = base::read_json<T>(command.payload);
  if (!decoded.ok()) return base::other_error("bad " + std::string(kind) + " payload: " + decoded.error().message);
  return std::move(decoded).value();
}

// A reply or event made from its record, ready for send_envelope.
template <class T>
Envelope reply_envelope(std::string_view kind, const T& record) {
  return make_envelope(std::string(kind), base::write_json(record));
}

}  // namespace orv::daemon
