/*
 * Builds the pairing layer's errors through one helper, which joins a readable message to a
 * structured detail, so callers can branch on the kind without parsing text.
 */
#include "net/pairing/error.hpp"

#include <utility>

namespace orv::net::pairing {

namespace {

base::Error pairing_error(std::string message, PairingError failure) {
  return base::with_detail(base::other_error(std::move(message)), std::move(failure));
}

}  // namespace

base::Error pairing_io_error(std::string text) {
  // The text is used twice, prefixed in the message and bare as the subject: "reset" gives
  // "pairing wire io: reset" and "reset".
  return pairing_error("pairing wire io: " + text, {PairingError::Kind::Io, text, {}});
}

base::Error pairing_protocol_error(std::string text) {
  return pairing_error("pairing wire protocol error: " + text, {PairingError::Kind::Protocol, text, {}});
}

base::Error pairing_refused(Refusal refusal) {
  // Any kind but Busy takes the rate-limit wording; the whole refusal also goes into the detail.
  std::string message =
      refusal.kind == Refusal::Kind::Busy
          ? "pairing refused: a pairing ceremony is already active for this subnet"
          : "pairing refused: pairing rate-limited — retry in " + std::to_string(refusal.secs) + "s";
  return pairing_error(std::move(message), {PairingError::Kind::Refused, {}, refusal});
}

base::Error pairing_totp_window() {
  return pairing_error("pairing rejected: TOTP step outside the ±1 window",
                       {PairingError::Kind::TotpWindow, {}, {}});
}

base::Error pairing_unknown_subnet(std::string name) {
  return pairing_error("pairing rejected: unknown subnet " + name,
                       {PairingError::Kind::UnknownSubnet, name, {}});
}

// Only the message is carried over, without a prefix; the detail is replaced by the Auth kind.
base::Error pairing_auth_error(const base::Error& spake) {
  return pairing_error(spake.message, {PairingError::Kind::Auth, {}, {}});
}

}  // namespace orv::net::pairing
