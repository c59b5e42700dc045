#pragma once
// Node identity: ed25519 signing keys, public keys and their lowercase hexadecimal text.
//
// A node's public key is its address on the network (endpoint id, roster and peer-address
// keys), so every component reads and prints keys through these functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::proto {

inline constexpr std::size_t KEY_LEN = 32;
using KeyBytes = std::array<std::uint8_t, KEY_LEN>;

// An ed25519 public key, kept exactly as the 32 compressed bytes it was read from.
struct PublicKey {
  KeyBytes bytes{};

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// An ed25519 signing key: the 32 secret bytes and the public key derived from them.
// Only generate_signing_key and signing_key_from_bytes make one.
struct SigningKey {
  KeyBytes secret{};
  PublicKey public_key{};

  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

// A fresh key from the operating system's random source; a failing source is fatal.
SigningKey generate_signing_key();
// The key with exactly these secret bytes (RFC 8032 key expansion); deterministic.
SigningKey signing_key_from_bytes(const KeyBytes& secret);

inline const KeyBytes& secret_key_bytes(const SigningKey& key) { return key.secret; }
inline PublicKey public_key_of(const SigningKey& key) { return key.public_key; }
inline const KeyBytes& public_key_bytes(const PublicKey& key) { return key.bytes; }

// The public key of a 32-byte compressed point; refuses only bytes that name no curve point
// (invalid data, "invalid ed25519 public key"). Small-order and non-canonical encodings are accepted and
// kept unchanged.
base::Result<PublicKey> public_key_from_bytes(const KeyBytes& bytes);
// Same for a buffer of unchecked length: another length is invalid data, "bad length: expected 32
// bytes, got {n}".
base::Result<PublicKey> public_key_from_slice(base::ByteView bytes);

// 64 lowercase hexadecimal characters.
std::string public_key_hex(const PublicKey& key);

}  // namespace orv::proto
