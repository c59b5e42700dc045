#pragma once
// Six-digit pairing codes: HOTP over 30-second time steps (TOTP with T0 = 0), keyed by a
// subnet's 20-byte seed, and the step arithmetic every pairing participant shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::net::pairing {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t TOTP_STEP_SECS = 30;
using Seed = std::array<std::uint8_t, TOTP_SEED_LEN>;

// HMAC-SHA-1 over the big-endian step, dynamic truncation, modulo 10^digits. Digit counts
// above 9 do not fit the 32-bit result; they are clamped to 9.
std::uint32_t totp(const Seed& seed, std::uint64_t step, std::uint32_t digits);

// The code a user types: the 6-digit value in decimal, zero-padded to exactly six characters.
std::string totp_code(const Seed& seed, std::uint64_t step);

struct StepPos {
  std::uint64_t step = 0;
  std::uint64_t into = 0;  // seconds already elapsed in the step
  friend bool operator==(const StepPos&, const StepPos&) = default;
};
inline StepPos step_of(std::uint64_t secs) { return {secs / TOTP_STEP_SECS, secs % TOTP_STEP_SECS}; }

// Equal steps and direct neighbours (either order) pass, which absorbs a code that rotated
// while being typed and a small clock difference between the two machines.
inline bool step_in_window(std::uint64_t own, std::uint64_t other) {
  return (own > other ? own - other : other - own) < 2;
}

}  // namespace orv::net::pairing
