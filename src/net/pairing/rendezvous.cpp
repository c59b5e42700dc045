#include "net/pairing/rendezvous.hpp"

#include <nettle/sha2.h>

namespace orv::net::pairing {

RendezvousValue rendezvous_secret(std::string_view name, std::uint64_t step) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, RENDEZVOUS_LABEL.size(), reinterpret_cast<const std::uint8_t*>(RENDEZVOUS_LABEL.data()));
  const auto n = static_cast<std::uint32_t>(name.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  sha256_update(&ctx, sizeof len, len);
  sha256_update(&ctx, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  sha256_update(&ctx, sizeof be, be);
  RendezvousValue out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step) {
  return {rendezvous_secret(name, step == 0 ? 0 : step - 1), rendezvous_secret(name, step),
          rendezvous_secret(name, step + 1)};
}

proto::SigningKey rendezvous_key(const RendezvousValue& value) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, RENDEZVOUS_ID_LABEL.size(),
                reinterpret_cast<const std::uint8_t*>(RENDEZVOUS_ID_LABEL.data()));
  sha256_update(&ctx, value.size(), value.data());
  proto::KeyBytes secret{};
  sha256_digest(&ctx, secret.size(), secret.data());
  proto::SigningKey key = proto::signing_key_from_bytes(secret);
  secret.fill(0);
  return key;
}

}  // namespace orv::net::pairing
