/*
 * Hashes a subnet name and step into a 32-byte value, and that value into a signing key, so
 * machines that agree on both inputs derive the same key.
 */
#include "net/pairing/rendezvous.hpp"

#include "proto/digest.hpp"

namespace orv::net::pairing {

RendezvousValue rendezvous_secret(std::string_view name, std::uint64_t step) {
  const auto n = static_cast<std::uint32_t>(name.size());
  // Length and step are written big-endian by hand, so the digest does not depend on the machine's
  // byte order.
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  return proto::sha256_of_parts({base::as_bytes(RENDEZVOUS_LABEL), len, base::as_bytes(name), be});
}

std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step) {
  return {rendezvous_secret(name, step == 0 ? 0 : step - 1), rendezvous_secret(name, step),
          rendezvous_secret(name, step + 1)};
}

proto::SigningKey rendezvous_key(const RendezvousValue& value) {
  proto::KeyBytes secret = proto::sha256_of_parts({base::as_bytes(RENDEZVOUS_ID_LABEL), value});
  proto::SigningKey key = proto::signing_key_from_bytes(secret);
  // The key object now carries the secret, so the local copy is cleared.
  secret.fill(0);
  return key;
}

}  // namespace orv::net::pairing
