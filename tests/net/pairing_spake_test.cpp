/*
 * Checks a password-based key agreement between an initiator and a responder who share a short
 * code. The initiator's start gives a message, the responder answers with a message and a tag, the
 * initiator's finish checks that tag and returns the key with a tag of its own, and the
 * responder's verify checks this last one. Subnet, epoch, step and both public keys are bound in
 * as a transcript, so a difference in code or transcript shows as a failed tag, while a malformed
 * message is refused with an error of its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "net/pairing/spake.hpp"

namespace orv::net::pairing {
namespace {

proto::PublicKey key_of(std::uint8_t fill) {
  proto::PublicKey k;
  k.bytes.fill(fill);
  return k;
}

Transcript sample() { return Transcript{"lab", 3, 56789, key_of(0x11), key_of(0x22)}; }

// Scalars are little-endian, so clearing the last byte keeps the value under 2^248 and thus below
// the group order, whatever the fill.
Scalar scalar_of(std::uint8_t fill) {
  Scalar s{};
  s.fill(fill);
  s[31] = 0;
  return s;
}

// Deriving the points from their labels ties the constants to a repeatable rule. The hex strings
// then catch a change made to the derivation and the constants together.
TEST(PairingSpake, FixedPointsRecomputeFromTheirLabels) {
  EXPECT_EQ(derive_spake_point(SPAKE_M_LABEL), spake_point_m());
  EXPECT_EQ(derive_spake_point(SPAKE_N_LABEL), spake_point_n());
  EXPECT_NE(spake_point_m(), spake_point_n());
  EXPECT_EQ(base::hex_encode(spake_point_m()),
            "6f03cee618ae8b70e16f80e67bc72e58f01185a57a6532465b51b736670c9089");
  EXPECT_EQ(base::hex_encode(spake_point_n()),
            "893f9dd4a8087aabbd9e8152f2d9c30b33c4b5687bfcdfed74c722611209dd33");
}

TEST(PairingSpake, IdentityLayout) {
  Transcript t = sample();
  t.subnet.clear();
  const auto id = spake_identity(t, PairRole::Initiator);
  // The 135 bytes are 22 of label, 4 + 9 of role, 4 for the empty subnet's length and 96 for the
  // rest. With "lab" it becomes 138 for either role, as both role words have nine letters.
  ASSERT_EQ(id.size(), 135u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 22), std::string(IDENTITY_LABEL));
  // label, then u32 9 and the role word, then the zero length of the empty subnet
  EXPECT_EQ(base::hex_encode(base::ByteView(id.data() + 22, 17)), "00000009696e69746961746f7200000000");
  EXPECT_EQ(spake_identity(sample(), PairRole::Responder).size(), 138u);
  EXPECT_NE(spake_identity(sample(), PairRole::Responder), spake_identity(sample(), PairRole::Initiator));
  EXPECT_EQ(role_word(PairRole::Initiator).size(), 9u);
  EXPECT_EQ(role_word(PairRole::Responder).size(), 9u);
}

TEST(PairingSpake, EqualCodesAgree) {
  auto init = spake_initiator_start(sample(), "042917");
  ASSERT_EQ(init.msg.size(), SPAKE_MSG_LEN);
  EXPECT_EQ(init.msg[0], 'A');
  auto resp = spake_responder_respond(sample(), "042917", init.msg);
  ASSERT_TRUE(resp.ok()) << resp.error().message;
  EXPECT_EQ(resp->msg[0], 'B');
  // Finishing takes over the initiator's state, so one start serves for one finish.
  auto fin = spake_initiator_finish(std::move(init), resp->msg, resp->tag);
  ASSERT_TRUE(fin.ok()) << fin.error().message;
  EXPECT_EQ(fin->responder_key, key_of(0x22));
  EXPECT_NE(fin->tag, resp->tag);
  auto ver = spake_responder_verify(std::move(resp->state), fin->tag);
  ASSERT_TRUE(ver.ok());
  EXPECT_EQ(ver->key, fin->key);
  EXPECT_EQ(ver->initiator_key, key_of(0x11));
}

// The first message does not show the responder that the codes differ, so it answers normally. The
// mismatch surfaces when the initiator checks the responder's tag.
TEST(PairingSpake, WrongCodeFailsOnlyAtKeyConfirmation) {
  auto init = spake_initiator_start(sample(), "111111");
  auto resp = spake_responder_respond(sample(), "222222", init.msg);
  ASSERT_TRUE(resp.ok());
  auto fin = spake_initiator_finish(std::move(init), resp->msg, resp->tag);
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error(), spake_confirm_failed());
  EXPECT_EQ(fin.error().message, "key confirmation failed — pairing aborted");
}

// Each entry differs from the sample in one field and both sides use the same code, so a finish
// that succeeds would mean that this field is not bound into the exchange.
TEST(PairingSpake, TranscriptMismatchFailsConfirmation) {
  std::vector<Transcript> others(5, sample());
  others[0].epoch = 4;
  others[1].step = 56790;
  others[2].subnet = "lab2";
  others[3].initiator_key = key_of(0x33);
  others[4].responder_key = key_of(0x33);
  for (const auto& other : others) {
    auto init = spake_initiator_start(sample(), "123456");
    auto resp = spake_responder_respond(other, "123456", init.msg);
    ASSERT_TRUE(resp.ok());
    auto fin = spake_initiator_finish(std::move(init), resp->msg, resp->tag);
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error(), spake_confirm_failed());
  }
}

TEST(PairingSpake, MalformedMessagesAreRefused) {
  auto good = spake_responder_respond(sample(), "123456", spake_initiator_start(sample(), "123456").msg);
  ASSERT_TRUE(good.ok());
  const base::Bytes b_msg = good->msg;

  // Each call needs a new initiator because finishing consumes it. The tag belongs to an exchange
  // with another initiator message, so the expected texts also show that length, side and point
  // are checked before the tag.
  auto finish_with = [&](base::Bytes msg) {
    auto init = spake_initiator_start(sample(), "123456");
    auto r = spake_initiator_finish(std::move(init), msg, good->tag);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(finish_with(base::Bytes(b_msg.begin(), b_msg.end() - 1)),
            "SPAKE2 handshake failed: invalid length");
  base::Bytes longer = b_msg;
  longer.push_back(0);
  EXPECT_EQ(finish_with(longer), "SPAKE2 handshake failed: invalid length");
  base::Bytes side_a = b_msg;
  side_a[0] = 'A';
  EXPECT_EQ(finish_with(side_a), "SPAKE2 handshake failed: bad side");
  base::Bytes identity(33, 0);
  identity[0] = 'B';
  identity[1] = 1;  // the neutral element
  EXPECT_EQ(finish_with(identity), "SPAKE2 handshake failed: corrupt message");
  // The expected text is the one for the neutral element, so the error does not tell the two cases
  // apart.
  base::Bytes garbage(33, 0xff);
  garbage[0] = 'B';
  EXPECT_EQ(finish_with(garbage), "SPAKE2 handshake failed: corrupt message");

  // The responder applies the same checks to Spake1.
  auto init_msg = spake_initiator_start(sample(), "123456").msg;
  init_msg[0] = 'B';
  auto r = spake_responder_respond(sample(), "123456", init_msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), spake_handshake_error("bad side"));
  EXPECT_FALSE(spake_responder_respond(sample(), "123456", base::Bytes{}).ok());
}

TEST(PairingSpake, ResponderRefusesABadInitiatorTag) {
  auto init = spake_initiator_start(sample(), "123456");
  auto resp = spake_responder_respond(sample(), "123456", init.msg);
  ASSERT_TRUE(resp.ok());
  Tag wrong = resp->tag;  // the responder's own tag is never a valid initiator tag
  // Verification consumes the state it is given, so a copy is passed and resp keeps its own.
  auto copy = resp->state;
  auto r = spake_responder_verify(std::move(copy), wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), spake_confirm_failed());
  auto fin = spake_initiator_finish(std::move(init), resp->msg, resp->tag);
  ASSERT_TRUE(fin.ok());
  // Everything matches except the length: the right tag cut to 31 of its 32 bytes has to fail.
  EXPECT_FALSE(verify_tag(sample(), fin->key, PairRole::Initiator, init.msg, resp->msg,
                          base::ByteView(fin->tag.data(), 31)));
}

TEST(PairingSpake, TagsDifferOnlyByRole) {
  // The tag functions take the messages as plain bytes, so fillers without a valid side byte will
  // do. With all else equal the role alone changes the tag, which keeps one side's tag from
  // passing as the other's.
  const base::Bytes key(32, 7), a(33, 1), b(33, 2);
  EXPECT_NE(confirm_tag(sample(), key, PairRole::Initiator, a, b),
            confirm_tag(sample(), key, PairRole::Responder, a, b));
  const auto tag = confirm_tag(sample(), key, PairRole::Responder, a, b);
  EXPECT_TRUE(verify_tag(sample(), key, PairRole::Responder, a, b, tag));
  EXPECT_FALSE(verify_tag(sample(), key, PairRole::Initiator, a, b, tag));
}

// Frozen vectors: fixed ephemeral scalars make the whole exchange deterministic, so any change
// to the constants, the password mapping, the key derivation or the tag layout shows here.
TEST(PairingSpake, FrozenVectors) {
  auto init = spake_initiator_start_with_scalar(sample(), "123456", scalar_of(0x01));
  auto resp = spake_responder_respond_with_scalar(sample(), "123456", init.msg, scalar_of(0x02));
  ASSERT_TRUE(resp.ok());
  // The hex copies are taken before init is moved into the finish, as init.msg cannot be relied on
  // afterwards.
  const std::string msg_a = base::hex_encode(init.msg), msg_b = base::hex_encode(resp->msg),
                    tag_b = base::hex_encode(resp->tag);
  auto fin = spake_initiator_finish(std::move(init), resp->msg, resp->tag);
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(base::hex_encode(spake_password_scalar("123456")),
            "83a2dab71c98f1f17ade45034df401ae59373bbb5e5ee7b9ded4eb81c129c20b");
  EXPECT_EQ(msg_a, "4108fbb84ba928caa537d25fe3134c2bb14c3e6ad0a027d792c17237fa5eb4ba9f");
  EXPECT_EQ(msg_b, "42c9199a838f363e97b55b6aecd951d8e62bfa53cde58cfb6cbdcf73bfa824b432");
  EXPECT_EQ(base::hex_encode(fin->key), "2b304e370e2a09dab42907e6489d685af570a9827dbd06c553af7cced20e8cbb");
  EXPECT_EQ(tag_b, "e8eb86e0a9e2a93ed66201aa6d31d38788ab158d1eb710bae3d35ba1ba3da86f");
  EXPECT_EQ(base::hex_encode(fin->tag), "826b7c189b84875deebbe5134bd5cba806f69aae73b09f76937db1e118c0a81f");
}

}  // namespace
}  // namespace orv::net::pairing
