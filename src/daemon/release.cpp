/*
 * Computes SHA-256 digests with Nettle and writes bytes as hexadecimal text.
 */
#include "daemon/release.hpp"

#include <nettle/sha2.h>

#include <array>

namespace orv::daemon {

std::string hex_lower(base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high nibble goes first, so 0x3C becomes "3c".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(base::ByteView bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  // The array's size sets both how much digest is written and the length of the text: 32 bytes
  // give 64 characters.
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex_lower(digest);
}

}  // namespace orv::daemon
