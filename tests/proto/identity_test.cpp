/*
 * Checks ed25519 identity keys: deriving the public key from a secret, converting keys to bytes
 * and hex, and deciding which 32-byte strings count as public keys. Fixed vectors cover
 * derivation, and a table covers the edges of the acceptance rule. For random input libsodium
 * serves as an independent judge. The rule under test asks only whether the encoding names a curve
 * point, so points of small order and non-canonical encodings pass.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace orv::proto {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. Bad hex therefore marks the test as
// failed, but the caller still goes on with the returned bytes.
KeyBytes from_hex(const std::string& hex) {
  KeyBytes out{};
  EXPECT_TRUE(base::hex_decode_into(hex, out).ok()) << hex;
  return out;
}

// Both fields are 64 hex digits; the secret is the 32-byte seed from which the key pair is
// derived.
struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
};

// The key pairs of the RFC 8032 ed25519 test vectors (TEST 1, 2, 3, 1024 and SHA(abc)).
const Rfc8032Vector VECTORS[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
    {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
};

TEST(IdentityKeys, Rfc8032KeyPairs) {
  for (const auto& v : VECTORS) {
    SigningKey key = signing_key_from_bytes(from_hex(v.secret));
    EXPECT_EQ(base::hex_encode(secret_key_bytes(key)), v.secret);
    EXPECT_EQ(public_key_hex(public_key_of(key)), v.public_key);
    // A derived public key must also pass the decoder and come back with the same bytes.
    auto read = public_key_from_bytes(public_key_bytes(public_key_of(key)));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(public_key_hex(*read), v.public_key);
  }
}

TEST(IdentityKeys, SameSecretSameKey) {
  KeyBytes secret{};
  secret.fill(7);
  // Derivation has no random part, so one secret always gives the same key.
  EXPECT_EQ(signing_key_from_bytes(secret), signing_key_from_bytes(secret));
  EXPECT_EQ(secret_key_bytes(signing_key_from_bytes(secret)), secret);
}

TEST(IdentityKeys, GeneratedKeysDifferAndRoundTrip) {
  SigningKey a = generate_signing_key();
  SigningKey b = generate_signing_key();
  EXPECT_NE(a.secret, b.secret);
  // The secret alone is enough to rebuild the whole generated key.
  EXPECT_EQ(signing_key_from_bytes(a.secret), a);
  auto read = public_key_from_bytes(public_key_bytes(public_key_of(a)));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, public_key_of(a));
}

TEST(IdentityKeys, HexIsLowercaseAndFixedLength) {
  // Upper case would show only in digits a to f and a lost zero only in small bytes, so many
  // random keys are tried.
  for (int i = 0; i < 50; ++i) {
    std::string hex = public_key_hex(public_key_of(generate_signing_key()));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_TRUE(base::is_lower_hex(hex)) << hex;
  }
}

// The encoding is y in little-endian order with the sign of x in the top bit of the last byte. So
// 01, thirty zero bytes and 80 mean y = 1 with the sign set. The name appears only in failure
// messages.
struct AcceptCase {
  const char* name;
  const char* encoding;
  bool accepted;
};

// Encodings at the edges of the acceptance rule: only "is there such a point" counts.
const AcceptCase ACCEPT_CASES[] = {
    {"neutral element", "0100000000000000000000000000000000000000000000000000000000000000", true},
    {"neutral element, x sign set", "0100000000000000000000000000000000000000000000000000000000000080", true},
    {"order 2 (y = -1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"order 4 (y = 0)", "0000000000000000000000000000000000000000000000000000000000000000", true},
    {"order 4 (y = 0), sign set", "0000000000000000000000000000000000000000000000000000000000000080", true},
    {"non-canonical y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"non-canonical y = p (= 0)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
    {"y = 2, no such point", "0200000000000000000000000000000000000000000000000000000000000000", false},
};

TEST(IdentityKeys, AcceptanceEdges) {
  for (const auto& c : ACCEPT_CASES) {
    auto key = public_key_from_bytes(from_hex(c.encoding));
    EXPECT_EQ(key.ok(), c.accepted) << c.name;
    if (key.ok()) {
      // The key keeps the bytes it was given and does not reduce them: y = p + 1 names the same
      // point as y = 1, but still reads back as ee...7f. Two encodings of one point thus have
      // different hex forms.
      EXPECT_EQ(public_key_hex(*key), c.encoding) << c.name << ": bytes kept unchanged";
    } else {
      EXPECT_EQ(key.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(key.error().message, "invalid ed25519 public key");
    }
  }
}

// libsodium's point addition decodes both operands with a plain on-curve test, so it agrees
// with the acceptance rule on every random encoding; its validity check is stricter and may
// only refuse more.
TEST(IdentityKeys, AgreesWithIndependentDecoderOnRandomBytes) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char base[32];
  // The second operand is a known point, so when the addition fails, the random operand is the
  // cause.
  const auto base_point = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::copy(base_point.begin(), base_point.end(), base);
  int accepted = 0;
  // The bounds below become 333 and 666. About 500 acceptances are expected with a standard
  // deviation near 16, so chance alone practically never fails the test.
  const int rounds = 1000;
  for (int i = 0; i < rounds; ++i) {
    KeyBytes bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bool ours = public_key_from_bytes(bytes).ok();
    unsigned char sum[32];
    bool on_curve = crypto_core_ed25519_add(sum, bytes.data(), base) == 0;
    EXPECT_EQ(ours, on_curve) << base::hex_encode(bytes);
    if (crypto_core_ed25519_is_valid_point(bytes.data())) {
      EXPECT_TRUE(ours) << base::hex_encode(bytes);
    }
    accepted += ours ? 1 : 0;
  }
  // About half of all encodings name a point.
  EXPECT_GT(accepted, rounds / 3);
  EXPECT_LT(accepted, rounds * 2 / 3);
}

TEST(IdentityKeys, RandomValidPointsAccepted) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    KeyBytes p{};
    // Unlike random bytes, of which about half are refused, these are real points and each must be
    // accepted.
    crypto_core_ed25519_random(p.data());
    EXPECT_TRUE(public_key_from_bytes(p).ok()) << base::hex_encode(p);
  }
}

TEST(IdentityKeys, SliceLengthChecked) {
  // 32 zero bytes would be accepted as the point with y = 0, so only the length can be the reason
  // for this refusal.
  std::vector<std::uint8_t> short_key(31, 0);
  auto r = public_key_from_slice(short_key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "bad length: expected 32 bytes, got 31");
  std::vector<std::uint8_t> neutral(32, 0);
  // A one followed by zeros is the neutral element, which shows that a slice of the right length
  // reaches the decoder.
  neutral[0] = 1;
  EXPECT_TRUE(public_key_from_slice(neutral).ok());
}

}  // namespace
}  // namespace orv::proto
