/*
 * Derives a decimal code from a seed and a step number through HMAC-SHA-1, and pads it to text.
 * Neither function keeps state, so two machines with the same seed and step get the same code.
 */
#include "net/pairing/totp.hpp"

#include <cstdio>

#include "proto/digest.hpp"

namespace orv::net::pairing {

std::uint32_t totp(const Seed& seed, std::uint64_t step, std::uint32_t digits) {
  std::array<std::uint8_t, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step & 0xff);
    step >>= 8;
  }
  const proto::Sha1Digest mac = proto::hmac_sha1(seed, counter);

  // The low four bits give at most 15, so the last byte read is index 18, within the 20-byte
  // digest.
  const std::size_t offset = mac[mac.size() - 1] & 0x0f;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                            static_cast<std::uint32_t>(mac[offset + 3]);
  if (digits > 9) digits = 9;
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return bin % modulus;
}

std::string totp_code(const Seed& seed, std::uint64_t step) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(totp(seed, step, 6)));
  return buf;
}

}  // namespace orv::net::pairing
