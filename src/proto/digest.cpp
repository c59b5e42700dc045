/*
 * Computes digests, MACs and derived keys with Nettle. Each call sets up a context on its own
 * stack, feeds it and reads the full-length result, so calls share no state and may run in
 * parallel. SHA-256 of one buffer is the one-part case of the multi-part form.
 */
#include "proto/digest.hpp"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace orv::proto {

Sha256Digest sha256(base::ByteView data) { return sha256_of_parts({data}); }

Sha256Digest sha256_of_parts(std::initializer_list<base::ByteView> parts) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // No separator or length goes in between: the parts "ab", "c" and "a", "bc" give the same
  // digest, so callers must keep such inputs apart themselves.
  for (base::ByteView part : parts) sha256_update(&ctx, part.size(), part.data());
  Sha256Digest out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Sha512Digest sha512(base::ByteView data) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data.size(), data.data());
  Sha512Digest out{};
  sha512_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  Sha256Digest out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Sha1Digest hmac_sha1(base::ByteView key, base::ByteView data) {
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  hmac_sha1_update(&ctx, data.size(), data.data());
  Sha1Digest out{};
  hmac_sha1_digest(&ctx, out.size(), out.data());
  return out;
}

base::Bytes hkdf_sha256(base::ByteView ikm, base::ByteView info, std::size_t length) {
  const Sha256Digest zero_salt{};
  Sha256Digest prk{};
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, zero_salt.size(), zero_salt.data());
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, ikm.size(),
               ikm.data(), prk.data());
  // Expansion runs under the extracted key, so the context must be keyed anew. A length of 80 then
  // takes three 32-byte blocks, the last cut to 16.
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  base::Bytes out(length);
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, info.size(),
              info.data(), out.size(), out.data());
  return out;
}

bool tags_equal(base::ByteView a, base::ByteView b) {
  // The lengths are compared first because memeql_sec reads a.size() bytes from both buffers.
  return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace orv::proto
