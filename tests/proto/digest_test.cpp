/*
 * Compares the SHA-2, HMAC and HKDF functions with published vectors, written as lowercase hex.
 * Two helpers are checked by their properties instead: hashing in parts against hashing in one
 * piece, and tag comparison against equal, different and shorter input. The calls share no state,
 * so their order does not matter.
 */
#include "proto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace orv::proto {
namespace {

// FIPS 180-2 examples.
TEST(Digest, Sha256StandardVectors) {
  EXPECT_EQ(base::hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::hex_encode(sha256(base::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the padding byte and the 8-byte length it needs 65 bytes,
  // one more than a block, so it covers padding that spills into a second block.
  EXPECT_EQ(
      base::hex_encode(sha256(base::as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, Sha256OfPartsIsTheDigestOfTheirConcatenation) {
  // Part boundaries leave no trace in the digest: "a" and "bc" hash like "ab" and "c". A caller
  // that must tell such splits apart has to hash the lengths too.
  EXPECT_EQ(sha256_of_parts({base::as_bytes("a"), {}, base::as_bytes("bc")}), sha256(base::as_bytes("abc")));
  EXPECT_EQ(sha256_of_parts({}), sha256({}));
}

TEST(Digest, Sha512StandardVectors) {
  EXPECT_EQ(base::hex_encode(sha512({})),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(base::hex_encode(sha512(base::as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// RFC 4231, test cases 1 and 2.
TEST(Digest, HmacSha256StandardVectors) {
  // Both keys here, of 20 and 4 bytes, are shorter than the 64-byte block, so HMAC pads them with
  // zeros and does not hash them first.
  const base::Bytes key(20, 0x0b);
  EXPECT_EQ(base::hex_encode(hmac_sha256(key, base::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(
      base::hex_encode(hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"))),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 2202, test cases 1 and 2.
TEST(Digest, HmacSha1StandardVectors) {
  const base::Bytes key(20, 0x0b);
  EXPECT_EQ(base::hex_encode(hmac_sha1(key, base::as_bytes("Hi There"))),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(
      base::hex_encode(hmac_sha1(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"))),
      "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// RFC 5869, test case 3: no salt (HashLen zero bytes) and no info.
TEST(Digest, HkdfSha256StandardVectorWithoutSaltOrInfo) {
  const base::Bytes ikm(22, 0x0b);
  // 42 bytes need two rounds of 32-byte output, the second cut to 10 bytes.
  EXPECT_EQ(base::hex_encode(hkdf_sha256(ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Digest, TagsEqualOnlyForTheSameBytesAndLength) {
  const base::Bytes a{1, 2, 3}, b{1, 2, 4}, shorter{1, 2};
  EXPECT_TRUE(tags_equal(a, a));
  EXPECT_FALSE(tags_equal(a, b));
  // The shorter tag is a prefix of the other and must still be refused.
  EXPECT_FALSE(tags_equal(a, shorter));
  // Two empty tags are equal, so a match alone does not show that a tag was present.
  EXPECT_TRUE(tags_equal({}, {}));
}

}  // namespace
}  // namespace orv::proto
