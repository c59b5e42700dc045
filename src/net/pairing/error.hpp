#pragma once
// The errors of the pairing layer. Each is a base error whose message people read and whose
// detail names the cause for the callers that act on it: a transport or protocol fault, a
// refusal with its retry hint, a step outside the window, an unknown subnet, a failed
// authentication.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/pairing/ratelimit.hpp"

namespace orv::net::pairing {

struct PairingError {
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Auth };
  Kind kind = Kind::Protocol;
  std::string subject;  // Io, Protocol: the fault without the layer's prefix; UnknownSubnet: the name
  Refusal refusal;      // Refused

  friend bool operator==(const PairingError&, const PairingError&) = default;
};

// "pairing wire io: {text}"
base::Error pairing_io_error(std::string text);
// "pairing wire protocol error: {text}"
base::Error pairing_protocol_error(std::string text);
// "pairing refused: a pairing ceremony is already active for this subnet" /
// "pairing refused: pairing rate-limited — retry in {secs}s"
base::Error pairing_refused(Refusal refusal);
// "pairing rejected: TOTP step outside the ±1 window"
base::Error pairing_totp_window();
// "pairing rejected: unknown subnet {name}"
base::Error pairing_unknown_subnet(std::string name);
// A failed key exchange or confirmation, with the SPAKE2 error's own text.
base::Error pairing_auth_error(const base::Error& spake);

}  // namespace orv::net::pairing
