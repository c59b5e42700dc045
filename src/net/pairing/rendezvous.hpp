#pragma once
// The meeting point of a subnet: for every 30-second step, a key that every machine knowing
// the subnet's name derives alike. A member binds an endpoint under that key; a joiner that
// knows only the name dials the derived id and learns where the member is.

#include <array>
#include <cstdint>
#include <string_view>

#include "proto/identity.hpp"

namespace orv::net::pairing {

// Fixed domain labels, so these digests never collide with any other use of SHA-256 here.
inline constexpr std::string_view RENDEZVOUS_LABEL = "orv-core/pairing/rendezvous/v1";
inline constexpr std::string_view RENDEZVOUS_ID_LABEL = "orv-core/pairing/rendezvous-id/v1";
static_assert(RENDEZVOUS_LABEL.size() == 30);
static_assert(RENDEZVOUS_ID_LABEL.size() == 33);

using RendezvousValue = std::array<std::uint8_t, 32>;

RendezvousValue rendezvous_secret(std::string_view name, std::uint64_t step);
// The values of step-1 (0 at step 0), step and step+1, in that order.
std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step);
proto::SigningKey rendezvous_key(const RendezvousValue& value);

}  // namespace orv::net::pairing
