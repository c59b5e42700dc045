/*
 * Pins down the cryptography and the wire format of the seed proof byte by byte. A seed, subnet
 * name and epoch are derived into a mesh key, and that key authenticates a context made of the
 * role, both public keys and both nonces. The tags travel in tagged messages whose decoder must
 * consume its input exactly or return none. Encoder and decoder both rest on the cursor and put
 * helpers, whose behaviour at the end of the input is tested last. Many expected values are
 * written out as literals, so a change in layout shows up even if both directions change together.
 */
#include "net/mesh/seedproof.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/hex.hpp"
#include "net/mesh/byte_cursor.hpp"
#include "proto/digest.hpp"
#include "support/filled_array.hpp"

namespace orv::net::mesh {
namespace {

using testsupport::filled;

// Each key and nonce has its own fill byte, so two swapped fields in the authenticated input would
// show in the layout test.
ProofContext sample_context(std::string subnet = "home", std::uint64_t epoch = 7) {
  ProofContext c;
  c.subnet = std::move(subnet);
  c.epoch = epoch;
  c.dialer_key = filled<32>(0x11);
  c.acceptor_key = filled<32>(0x22);
  c.dialer_nonce = filled<32>(0x33);
  c.acceptor_nonce = filled<32>(0x44);
  return c;
}

base::Bytes seed_of(std::string_view text) { return base::to_bytes(text); }

TEST(MeshKey, InfoStringHasLabelLengthNameEpoch) {
  // The 35 bytes are a 19-byte label, a four-byte name length, the four bytes of "home" and an
  // eight-byte epoch. Every epoch byte is different, which exposes a wrong byte order.
  auto info = mesh_key_info("home", 0x0102030405060708ULL);
  ASSERT_EQ(info.size(), 35u);
  EXPECT_EQ(base::as_text(base::ByteView(info).first(19)), MESH_KEY_LABEL);
  EXPECT_EQ(base::hex_encode(base::ByteView(info).subspan(19, 8)), "00000004686f6d65");
  EXPECT_EQ(base::hex_encode(base::ByteView(info).subspan(27)), "0102030405060708");
}

// The seed is the HKDF input key and the info string binds name and epoch. The last check asks for
// the same key from a second call, since both peers must derive it independently.
TEST(MeshKey, IsHkdfOfSeedAndInfo) {
  auto seed = seed_of("twenty-byte-seed-xyz");
  auto key = mesh_key(seed, "home", 3);
  auto expected = proto::hkdf_sha256(seed, mesh_key_info("home", 3), 32);
  EXPECT_EQ(base::hex_encode(key), base::hex_encode(expected));
  EXPECT_EQ(base::hex_encode(mesh_key(seed, "home", 3)), base::hex_encode(key));
}

TEST(MeshKey, DiffersByNameEpochAndSeed) {
  auto seed = seed_of("seed-one");
  EXPECT_NE(mesh_key(seed, "a", 1), mesh_key(seed, "ab", 1));
  EXPECT_NE(mesh_key(seed, "a", 1), mesh_key(seed, "a", 2));
  EXPECT_NE(mesh_key(seed, "a", 1), mesh_key(seed_of("seed-two"), "a", 1));
}

// The role name enters the authenticated input without a length, so its size decides where the
// following fields begin. The two labels must differ to keep key derivation and proof input apart.
TEST(Roles, NamesHaveFixedDistinctLengths) {
  EXPECT_EQ(role_name(SeedProofRole::Dialer).size(), 6u);
  EXPECT_EQ(role_name(SeedProofRole::Acceptor).size(), 8u);
  EXPECT_NE(MESH_KEY_LABEL, SEED_PROOF_LABEL);
}

TEST(ProofTag, MacInputLayout) {
  auto c = sample_context();
  auto input = seed_proof_input(c, SeedProofRole::Dialer);
  // 26 bytes of label, 6 of role, 4 + 4 for the name field, 8 for the epoch and four blocks of 32
  // make 176. "Acceptor" is two bytes longer than "dialer" in the role slot, hence 178 below.
  ASSERT_EQ(input.size(), 176u);
  base::ByteView v(input);
  EXPECT_EQ(base::as_text(v.first(26)), SEED_PROOF_LABEL);
  EXPECT_EQ(base::as_text(v.subspan(26, 6)), role_name(SeedProofRole::Dialer));
  EXPECT_EQ(base::hex_encode(v.subspan(32, 8)), "00000004686f6d65");
  EXPECT_EQ(base::hex_encode(v.subspan(40, 8)), "0000000000000007");
  EXPECT_EQ(base::hex_encode(v.subspan(48, 32)), base::hex_encode(c.dialer_key));
  EXPECT_EQ(base::hex_encode(v.subspan(80, 32)), base::hex_encode(c.acceptor_key));
  EXPECT_EQ(base::hex_encode(v.subspan(112, 32)), base::hex_encode(c.dialer_nonce));
  EXPECT_EQ(base::hex_encode(v.subspan(144, 32)), base::hex_encode(c.acceptor_nonce));
  EXPECT_EQ(seed_proof_input(c, SeedProofRole::Acceptor).size(), 178u);
}

// Recomputes the tag directly with libsodium over the same input, so the test does not depend on
// how seed_proof_tag calls the library.
TEST(ProofTag, IsHmacOfInputUnderMeshKey) {
  auto c = sample_context();
  auto key = mesh_key(seed_of("s"), c.subnet, c.epoch);
  auto tag = seed_proof_tag(c, key, SeedProofRole::Acceptor);
  auto input = seed_proof_input(c, SeedProofRole::Acceptor);
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> ref{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, input.data(), input.size());
  crypto_auth_hmacsha256_final(&st, ref.data());
  EXPECT_EQ(base::hex_encode(tag), base::hex_encode(ref));
}

TEST(ProofTag, VerifiesOnlyUnderSameRoleEpochAndLength) {
  auto c = sample_context();
  auto seed = seed_of("seed");
  auto key = mesh_key(seed, c.subnet, c.epoch);
  auto tag = seed_proof_tag(c, key, SeedProofRole::Dialer);
  EXPECT_TRUE(verify_seed_proof(c, key, SeedProofRole::Dialer, tag));
  EXPECT_FALSE(verify_seed_proof(c, key, SeedProofRole::Acceptor, tag));

  // Context and key both move to epoch 8, as they would on a peer that has rotated, and the tag
  // from epoch 7 no longer fits.
  auto c8 = sample_context("home", 8);
  EXPECT_FALSE(verify_seed_proof(c8, mesh_key(seed, "home", 8), SeedProofRole::Dialer, tag));

  // A tag of 31 or 33 bytes must fail even though the bytes it shares with the real one are right;
  // neither a prefix nor an extension is enough.
  base::Bytes shorter(tag.begin(), tag.end() - 1);
  base::Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_seed_proof(c, key, SeedProofRole::Dialer, shorter));
  EXPECT_FALSE(verify_seed_proof(c, key, SeedProofRole::Dialer, longer));

  auto flipped = tag;
  flipped[5] ^= 1;
  EXPECT_FALSE(verify_seed_proof(c, key, SeedProofRole::Dialer, flipped));

  // The nonces are part of the authenticated input, so one changed bit spoils the tag. A proof
  // recorded on one connection is thus useless on another with a fresh nonce.
  auto other_nonce = c;
  other_nonce.acceptor_nonce[0] ^= 1;
  EXPECT_FALSE(verify_seed_proof(other_nonce, key, SeedProofRole::Dialer, tag));
}

// The bytes run from 0 to 31, so a nonce that is shifted, cut or reversed in a message cannot
// compare equal.
Nonce counting_nonce() {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}

TEST(ProofMsg, OfferEncodesExactly) {
  Offer offer{counting_nonce(), {"a", "bc"}};
  auto bytes = encode_proof_msg(offer);
  // One tag byte, 32 of nonce, a four-byte count, then 4 + 1 for "a" and 4 + 2 for "bc" give 48.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes).subspan(1, 32)), base::hex_encode(counting_nonce()));
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes).subspan(33)),
            "00000002"
            "0000000161"
            "000000026263");
  EXPECT_EQ(decode_proof_msg(bytes), SeedProofMsg{offer});
}

TEST(ProofMsg, ProofsEncodeExactly) {
  Proofs one{{ProofPair{0x0102030405060708ULL, filled<32>(0xAA)}}};
  auto bytes = encode_proof_msg(one);
  // A pair takes 40 bytes, eight of epoch and 32 of tag, after a five-byte head. One pair gives 45
  // and two give 85, with the second pair starting at offset 45.
  ASSERT_EQ(bytes.size(), 45u);
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes).first(13)),
            "03"
            "00000001"
            "0102030405060708");
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes).subspan(13)), base::hex_encode(filled<32>(0xAA)));

  Proofs two{{ProofPair{2, filled<32>(1)}, ProofPair{1, filled<32>(2)}}};
  auto bytes2 = encode_proof_msg(two);
  ASSERT_EQ(bytes2.size(), 85u);
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes2).first(13)),
            "03"
            "00000002"
            "0000000000000002");
  EXPECT_EQ(base::hex_encode(base::ByteView(bytes2).subspan(45, 8)), "0000000000000001");
  EXPECT_EQ(decode_proof_msg(bytes2), SeedProofMsg{two});
}

// Value0 and Value1 carry the same 32 bytes, so only the leading tag byte tells them apart.
TEST(ProofMsg, ValuesEncodeAs33Bytes) {
  auto v0 = encode_proof_msg(Value0{filled<32>(9)});
  auto v1 = encode_proof_msg(Value1{filled<32>(9)});
  ASSERT_EQ(v0.size(), 33u);
  ASSERT_EQ(v1.size(), 33u);
  EXPECT_EQ(v0[0], 0);
  EXPECT_EQ(v1[0], 1);
  EXPECT_EQ(decode_proof_msg(v0), SeedProofMsg{Value0{filled<32>(9)}});
  EXPECT_EQ(decode_proof_msg(v1), SeedProofMsg{Value1{filled<32>(9)}});
}

// The variable names count the body without the tag byte, so b31 holds 32 bytes in all and b33
// holds 34.
TEST(ProofMsg, ValueBodyMustBe32Bytes) {
  base::Bytes b31(32, 0);
  b31[0] = 0;
  base::Bytes b33(34, 0);
  EXPECT_FALSE(decode_proof_msg(b31));
  EXPECT_FALSE(decode_proof_msg(b33));
  base::Bytes b32(33, 0);
  EXPECT_TRUE(decode_proof_msg(b32));
}

TEST(ProofMsg, EmptyAndLoneTagAndUnknownTagsGiveNone) {
  EXPECT_FALSE(decode_proof_msg({}));
  base::Bytes lone{2};
  EXPECT_FALSE(decode_proof_msg(lone));
  // Each message has a 32-byte zero body, the size that tags 0 and 1 accept, so the tag is what
  // gets it rejected.
  for (int tag = 4; tag < 256; ++tag) {
    base::Bytes msg(33, 0);
    msg[0] = static_cast<std::uint8_t>(tag);
    EXPECT_FALSE(decode_proof_msg(msg)) << tag;
  }
}

// An offer with no names is valid and still carries its count: 32 + 4 bytes after the tag.
// Dropping the last byte cuts into the count and must fail.
TEST(ProofMsg, OfferWithCountZeroIs36ByteBody) {
  base::Bytes msg{2};
  put_bytes(msg, counting_nonce());
  put_u32(msg, 0);
  ASSERT_EQ(msg.size(), 37u);
  auto decoded = decode_proof_msg(msg);
  ASSERT_TRUE(decoded);
  const auto& offer = std::get<Offer>(*decoded);
  EXPECT_EQ(offer.nonce, counting_nonce());
  EXPECT_TRUE(offer.names.empty());
  base::Bytes short_body(msg.begin(), msg.end() - 1);
  EXPECT_FALSE(decode_proof_msg(short_body));
}

// The count comes from the peer and cannot be trusted as a size. Three names follow, so reading
// the fourth runs out of input.
TEST(ProofMsg, OfferClaimingMillionNamesWithThreeGivesNoneWithoutReserving) {
  base::Bytes msg{2};
  put_bytes(msg, counting_nonce());
  put_u32(msg, 1'000'000);
  for (auto name : {"x", "y", "z"}) put_text_field(msg, name);
  EXPECT_FALSE(decode_proof_msg(msg));
}

TEST(ProofMsg, OfferTruncatedNameOrBadUtf8GivesNone) {
  base::Bytes truncated{2};
  put_bytes(truncated, counting_nonce());
  put_u32(truncated, 1);
  // The name claims five bytes and only three follow.
  put_u32(truncated, 5);
  put_bytes(truncated, base::as_bytes("abc"));
  EXPECT_FALSE(decode_proof_msg(truncated));

  base::Bytes bad{2};
  put_bytes(bad, counting_nonce());
  put_u32(bad, 1);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The accepted name
  // below has 0xA9 in that place.
  base::Bytes name{0xC3, 0x28};
  put_field(bad, name);
  EXPECT_FALSE(decode_proof_msg(bad));

  base::Bytes good{2};
  put_bytes(good, counting_nonce());
  put_u32(good, 1);
  put_text_field(good, "caf\xc3\xa9");
  EXPECT_TRUE(decode_proof_msg(good));
}

TEST(ProofMsg, TrailingByteGivesNone) {
  auto offer = encode_proof_msg(Offer{counting_nonce(), {"a"}});
  offer.push_back(0);
  EXPECT_FALSE(decode_proof_msg(offer));
  auto proofs = encode_proof_msg(Proofs{{ProofPair{1, filled<32>(1)}}});
  proofs.push_back(0);
  EXPECT_FALSE(decode_proof_msg(proofs));
}

TEST(ProofMsg, ProofsCountLimits) {
  // 120 bytes are exactly three pairs, so the size fits and the message fails on the limit of two
  // pairs.
  base::Bytes three{3};
  put_u32(three, 3);
  three.resize(three.size() + 120, 0);
  EXPECT_FALSE(decode_proof_msg(three));

  base::Bytes zero{3, 0, 0, 0, 0};
  auto decoded = decode_proof_msg(zero);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::get<Proofs>(*decoded).pairs.empty());

  // One pair needs 40 bytes and gets 39.
  base::Bytes short_pair{3};
  put_u32(short_pair, 1);
  short_pair.resize(short_pair.size() + 39, 0);
  EXPECT_FALSE(decode_proof_msg(short_pair));

  base::Bytes short_count{3, 0, 0, 0};
  EXPECT_FALSE(decode_proof_msg(short_count));
}

// Covers the empty name and the multi-name case, where a wrong length would shift the names that
// follow. Proofs are tried with none, one and two pairs, the full range the decoder takes.
TEST(ProofMsg, RoundTripsNamesUpTo255BytesAndTwoPairs) {
  for (std::size_t len : {0u, 1u, 17u, 255u}) {
    Offer offer{counting_nonce(), {std::string(len, 'n'), "x", std::string(len, 'q')}};
    EXPECT_EQ(decode_proof_msg(encode_proof_msg(offer)), SeedProofMsg{offer}) << len;
  }
  for (std::size_t n = 0; n <= 2; ++n) {
    Proofs proofs;
    for (std::size_t i = 0; i < n; ++i) proofs.pairs.push_back(ProofPair{i + 5, filled<32>(std::uint8_t(i))});
    EXPECT_EQ(decode_proof_msg(encode_proof_msg(proofs)), SeedProofMsg{proofs}) << n;
  }
}

// The field claims ten bytes and three are there. read_field has to restore the cursor after
// reading the length, so all seven bytes remain and read_u32 can still return 10. read_u64
// likewise fails on three bytes and leaves them in place.
TEST(ByteCursorTest, ReadsNeverPassTheEndAndFailuresDoNotAdvance) {
  base::Bytes data;
  put_u32(data, 10);
  put_bytes(data, base::as_bytes("abc"));
  ByteCursor c(data);
  EXPECT_FALSE(c.read_field());
  EXPECT_EQ(c.remaining(), 7u);
  EXPECT_EQ(c.read_u32(), 10u);
  EXPECT_FALSE(c.read_u64());
  EXPECT_EQ(c.remaining(), 3u);
  auto rest = c.read_bytes(3);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(c.at_end());
}

TEST(ByteCursorTest, TextFieldRejectsInvalidUtf8) {
  base::Bytes data;
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids. The failed text read
  // leaves the cursor at the length, so the same field can then be read as raw bytes.
  base::Bytes surrogate{0xED, 0xA0, 0x80};
  put_field(data, surrogate);
  ByteCursor c(data);
  EXPECT_FALSE(c.read_text_field());
  EXPECT_EQ(c.remaining(), 7u);
  EXPECT_TRUE(c.read_field());
}

}  // namespace
}  // namespace orv::net::mesh
