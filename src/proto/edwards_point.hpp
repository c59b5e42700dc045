#pragma once
// The one curve test the identity keys need: whether 32 bytes name a point of the ed25519 curve.

#include <array>
#include <cstdint>

namespace orv::proto {

// True when the compressed encoding decodes to a point of edwards25519: the low 255 bits are
// taken as y (reduced modulo the field prime when they exceed it) and some x satisfies the
// curve equation for that y. Nothing else is demanded of the point, so non-canonical y, x zero
// with the sign bit set and points of small order (the neutral element among them) all pass.
// libsodium offers only a stricter check, which would refuse keys peers are allowed to use.
bool decodes_to_curve_point(const std::array<std::uint8_t, 32>& encoding);

}  // namespace orv::proto
