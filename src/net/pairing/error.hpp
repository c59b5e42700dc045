#pragma once
// The error record of the pairing layer. Callers act on the kind (a transport or protocol
// fault, a refusal with its retry hint, a step outside the window, an unknown subnet, a
// failed authentication); people read the display text.

#include <cstdint>
#include <string>

#include "net/pairing/ratelimit.hpp"
#include "net/pairing/spake.hpp"

namespace orv::net::pairing {

struct PairingError {
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Auth };
  Kind kind = Kind::Protocol;
  std::string text;  // Io, Protocol: the detail; UnknownSubnet: the subnet name
  Refusal refusal;   // Refused
  SpakeError spake;  // Auth

  static PairingError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static PairingError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}, {}}; }
  static PairingError refused(Refusal r) { return {Kind::Refused, {}, r, {}}; }
  static PairingError totp_window() { return {Kind::TotpWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}, {}};
  }
  static PairingError auth(SpakeError e) { return {Kind::Auth, {}, {}, std::move(e)}; }

  friend bool operator==(const PairingError&, const PairingError&) = default;
};

std::string display(const PairingError& error);

template <class T>
using PairResult = Outcome<T, PairingError>;
using PairStatus = Outcome<void, PairingError>;

}  // namespace orv::net::pairing
