/*
 * Makes ed25519 keys with libsodium and admits public keys from outside. A generated key is a
 * random seed put through signing_key_from_bytes, so a key restored from its stored secret gets
 * the same public half. Buffers of unknown length are measured first and then take the same curve
 * test as fixed arrays.
 */
#include "proto/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/diag.hpp"
#include "base/hex.hpp"
#include "proto/edwards_point.hpp"

namespace orv::proto {

namespace {

// The local static is initialised once even when threads race here, and each key-making function
// calls this before it uses the library.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the random source is unusable.
  static const bool ready = sodium_init() >= 0;
  if (!ready) base::fatal("libsodium could not be initialised (no usable random source)");
}

}  // namespace

SigningKey generate_signing_key() {
  ensure_sodium();
  KeyBytes secret{};
  randombytes_buf(secret.data(), secret.size());
  SigningKey key = signing_key_from_bytes(secret);
  // A plain memset of a dying local may be optimised away; sodium_memzero is not. The returned key
  // holds its own copy.
  sodium_memzero(secret.data(), secret.size());
  return key;
}

SigningKey signing_key_from_bytes(const KeyBytes& secret) {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Cannot fail: the seed is any 32 bytes.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  // libsodium's long secret key is the seed followed by the public key. SigningKey keeps those two
  // separately, so this copy is wiped.
  sodium_memzero(sk.data(), sk.size());
  SigningKey key;
  key.secret = secret;
  std::copy(pk.begin(), pk.end(), key.public_key.bytes.begin());
  return key;
}

base::Result<PublicKey> public_key_from_bytes(const KeyBytes& bytes) {
  if (!decodes_to_curve_point(bytes)) return base::invalid_data("invalid ed25519 public key");
  return PublicKey{bytes};
}

base::Result<PublicKey> public_key_from_slice(base::ByteView bytes) {
  if (bytes.size() != KEY_LEN)
    return base::invalid_data("bad length: expected " + std::to_string(KEY_LEN) + " bytes, got " +
                              std::to_string(bytes.size()));
  KeyBytes fixed{};
  std::copy(bytes.begin(), bytes.end(), fixed.begin());
  return public_key_from_bytes(fixed);
}

std::string public_key_hex(const PublicKey& key) { return base::hex_encode(key.bytes); }

}  // namespace orv::proto
