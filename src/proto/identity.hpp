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

// The errors of key handling; `display` gives the text people and peers see.
struct KeyError {
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  Kind kind = Kind::InvalidPublicKey;
  std::size_t expected = 0;  // BadLength only
  std::size_t got = 0;       // BadLength only

  static KeyError invalid_hex() { return {Kind::InvalidHex, 0, 0}; }
  static KeyError bad_length(std::size_t expected, std::size_t got) {
    return {Kind::BadLength, expected, got};
  }
  static KeyError invalid_public_key() { return {Kind::InvalidPublicKey, 0, 0}; }

  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
std::string display(const KeyError& error);
// The same as a system error: invalid-data kind, the display text as the message.
base::Error to_error(const KeyError& error);

// A fresh key from the operating system's random source; a failing source is fatal.
SigningKey generate_signing_key();
// The key with exactly these secret bytes (RFC 8032 key expansion); deterministic.
SigningKey signing_key_from_bytes(const KeyBytes& secret);

inline const KeyBytes& secret_key_bytes(const SigningKey& key) { return key.secret; }
inline PublicKey public_key_of(const SigningKey& key) { return key.public_key; }
inline const KeyBytes& public_key_bytes(const PublicKey& key) { return key.bytes; }

// The public key of a 32-byte compressed point; refuses only bytes that name no curve point
// (to_error of InvalidPublicKey). Small-order and non-canonical encodings are accepted and
// kept unchanged.
base::Result<PublicKey> public_key_from_bytes(const KeyBytes& bytes);
// Same for a buffer of unchecked length: another length gives BadLength (expected 32).
base::Result<PublicKey> public_key_from_slice(base::ByteView bytes);

// 64 lowercase hexadecimal characters.
std::string public_key_hex(const PublicKey& key);

}  // namespace orv::proto
