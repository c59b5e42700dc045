#pragma once
// The hashes, MACs and key derivation the system computes outside the QUIC layer's TLS:
// SHA-256, SHA-512, HMAC-SHA-256, HKDF-SHA-256 and HMAC-SHA-1 (the pairing code), all from one
// library, so every digest of the same input agrees wherever it is taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.hpp"

namespace orv::proto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(base::ByteView data);
// The digest of the parts one after another, as if they were one buffer; for inputs built of
// labels and secrets that should not be copied together.
Sha256Digest sha256_of_parts(std::initializer_list<base::ByteView> parts);
Sha512Digest sha512(base::ByteView data);

Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data);
Sha1Digest hmac_sha1(base::ByteView key, base::ByteView data);

// HKDF-SHA-256 with the default (all-zero) salt; `length` is at most 255 * 32 bytes.
base::Bytes hkdf_sha256(base::ByteView ikm, base::ByteView info, std::size_t length);

// Compares two tags of the same length in time that does not depend on where they differ, so
// a peer cannot find a valid tag byte by byte.
bool tags_equal(base::ByteView a, base::ByteView b);

}  // namespace orv::proto
