/*
 * Runs a SPAKE2 exchange on edwards25519, by which two sides holding the same code reach the same
 * key without sending the code. Each side starts with a random secret and a message blinded by the
 * code, then finishes with the peer's message to get the key. The ceremony functions add key
 * confirmation: the responder answers with its message and tag, the initiator checks that tag
 * before it produces its own, and the responder verifies the initiator's tag last. A wrong code
 * shows up only there, as a tag that does not match.
 */
#include "net/pairing/spake.hpp"

#include <sodium.h>

#include <cstring>

#include "base/diag.hpp"
#include "net/mesh/byte_cursor.hpp"
#include "proto/digest.hpp"

namespace orv::net::pairing {

namespace {

// The two labels keep the password hash and the key hash apart. Both ends must use the same bytes,
// so changing either one breaks pairing with machines that have the old value.
constexpr std::string_view PASSWORD_LABEL = "orv-core/pair/spake2/w";
constexpr std::string_view KEY_LABEL = "orv-core/pair/spake2/key";

// Frozen outputs of derive_spake_point for the two labels; a test recomputes them.
constexpr Point POINT_M = {0x6f, 0x03, 0xce, 0xe6, 0x18, 0xae, 0x8b, 0x70, 0xe1, 0x6f, 0x80,
                           0xe6, 0x7b, 0xc7, 0x2e, 0x58, 0xf0, 0x11, 0x85, 0xa5, 0x7a, 0x65,
                           0x32, 0x46, 0x5b, 0x51, 0xb7, 0x36, 0x67, 0x0c, 0x90, 0x89};
constexpr Point POINT_N = {0x89, 0x3f, 0x9d, 0xd4, 0xa8, 0x08, 0x7a, 0xab, 0xbd, 0x9e, 0x81,
                           0x52, 0xf2, 0xd9, 0xc3, 0x0b, 0x33, 0xc4, 0xb5, 0x68, 0x7b, 0xfc,
                           0xdf, 0xed, 0x74, 0xc7, 0x22, 0x61, 0x12, 0x09, 0xdd, 0x33};

// The static initialiser runs once, even with several threads, and later calls only pass its
// guard. sodium_init returns 1 when the library is already set up, so only a negative result is
// fatal.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) base::fatal("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

// Side A blinds with M and side B with N; spake2_finish must remove the peer's point, not its own.
const Point& blind_point(SpakeSide side) { return side == SpakeSide::A ? POINT_M : POINT_N; }

}  // namespace

base::Error spake_handshake_error(std::string_view detail) {
  return base::other_error("SPAKE2 handshake failed: " + std::string(detail));
}

// Also returned by the responder when the joiner sends an abort in place of its message or tag.
base::Error spake_confirm_failed() { return base::other_error("key confirmation failed — pairing aborted"); }

const Point& spake_point_m() { return POINT_M; }
const Point& spake_point_n() { return POINT_N; }

// The point comes from a hash of a public label, so nobody knows its discrete logarithm to the
// base point. SPAKE2 relies on that: whoever knew it could test many codes against one exchange.
Point derive_spake_point(std::string_view label) {
  ensure_sodium();
  const proto::Sha256Digest digest = proto::sha256(base::as_bytes(label));
  Point p{};
  crypto_core_ed25519_from_uniform(p.data(), digest.data());
  return p;
}

// The code becomes a scalar by reducing a 64-byte hash modulo the group order; so wide an input
// leaves practically no bias.
Scalar spake_password_scalar(std::string_view password) {
  ensure_sodium();
  base::Bytes input;
  mesh::put_bytes(input, base::as_bytes(PASSWORD_LABEL));
  mesh::put_field(input, base::as_bytes(password));
  proto::Sha512Digest wide = proto::sha512(input);
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return w;
}

// Builds the message secret * G + w * P, where w comes from the password and P is this side's
// blinding point. The state keeps secret and w for spake2_finish, along with the identities that
// go into the key.
SpakeState spake2_start_with_scalar(SpakeSide side, std::string_view password, base::ByteView id_a,
                                    base::ByteView id_b, const Scalar& secret) {
  ensure_sodium();
  SpakeState st;
  st.side = side;
  // Reduce so any 32 bytes serve as a scalar.
  std::array<std::uint8_t, 64> wide{};
  // The reduction reads 64 little-endian bytes, so the secret fills the low half and the upper
  // half stays zero.
  std::memcpy(wide.data(), secret.data(), secret.size());
  crypto_core_ed25519_scalar_reduce(st.secret.data(), wide.data());
  st.w = spake_password_scalar(password);
  st.id_a.assign(id_a.begin(), id_a.end());
  st.id_b.assign(id_b.begin(), id_b.end());

  Point eph{}, blind{}, elem{};
  // Both only fail for a zero scalar (probability 2^-252); the message is then unusable and
  // the exchange fails at key confirmation like any other mismatch.
  if (crypto_scalarmult_ed25519_base_noclamp(eph.data(), st.secret.data()) != 0) eph.fill(0);
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), st.w.data(), blind_point(side).data()) != 0)
    blind.fill(0);
  crypto_core_ed25519_add(elem.data(), eph.data(), blind.data());
  // The leading side byte lets the peer refuse a message that came from its own side.
  st.own_msg[0] = static_cast<std::uint8_t>(side);
  std::memcpy(st.own_msg.data() + 1, elem.data(), elem.size());
  return st;
}

SpakeState spake2_start(SpakeSide side, std::string_view password, base::ByteView id_a, base::ByteView id_b) {
  ensure_sodium();
  Scalar secret{};
  crypto_core_ed25519_scalar_random(secret.data());
  SpakeState st = spake2_start_with_scalar(side, password, id_a, id_b, secret);
  sodium_memzero(secret.data(), secret.size());
  return st;
}

// Both sides arrive at the same point: A computes x * (Y - w * N) and B computes y * (X - w * M),
// and each equals x * y * G when the codes agree. With different codes this still succeeds but
// gives different keys, so a returned key proves nothing until a tag has been verified.
base::Result<SpakeKey> spake2_finish(SpakeState&& st, base::ByteView peer_msg) {
  ensure_sodium();
  if (peer_msg.size() != SPAKE_MSG_LEN) return spake_handshake_error("invalid length");
  const SpakeSide peer = st.side == SpakeSide::A ? SpakeSide::B : SpakeSide::A;
  // A side that gets its own message echoed back stops here.
  if (peer_msg[0] != static_cast<std::uint8_t>(peer)) return spake_handshake_error("bad side");
  Point elem{};
  std::memcpy(elem.data(), peer_msg.data() + 1, elem.size());
  // Rejects encodings that are not canonical, points off the main subgroup and points of small
  // order, before the secret is applied to any of them.
  if (crypto_core_ed25519_is_valid_point(elem.data()) != 1) return spake_handshake_error("corrupt message");

  // K = secret * (peer element - w * peer's blinding point)
  Point blind{}, unblinded{}, shared{};
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), st.w.data(), blind_point(peer).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), elem.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), st.secret.data(), unblinded.data()) != 0) {
    return spake_handshake_error("corrupt message");
  }

  const base::ByteView own(st.own_msg.data(), st.own_msg.size());
  // A's message is hashed first on both sides; ordering by own and peer instead would give the two
  // ends different keys.
  const base::ByteView msg_a = st.side == SpakeSide::A ? own : peer_msg;
  const base::ByteView msg_b = st.side == SpakeSide::A ? peer_msg : own;
  base::Bytes input;
  mesh::put_bytes(input, base::as_bytes(KEY_LABEL));
  mesh::put_field(input, st.id_a);
  mesh::put_field(input, st.id_b);
  mesh::put_field(input, msg_a);
  mesh::put_field(input, msg_b);
  mesh::put_field(input, shared);
  mesh::put_field(input, st.w);
  const SpakeKey key = proto::sha256(input);

  // The hash input contains the shared point and w, so it is wiped together with their separate
  // copies.
  sodium_memzero(input.data(), input.size());
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(st.secret.data(), st.secret.size());
  sodium_memzero(st.w.data(), st.w.size());
  return key;
}

// ---- ceremony-facing operations ----

namespace {

InitiatorSpake initiator_from_state(Transcript transcript, SpakeState st) {
  InitiatorSpake out;
  // The message is kept outside the state because spake2_finish consumes the state, while both
  // tags still need the message afterwards.
  out.msg.assign(st.own_msg.begin(), st.own_msg.end());
  out.state = std::move(st);
  out.transcript = std::move(transcript);
  return out;
}

// Derives the key and the responder's tag in one step. The key is not yet confirmed here: it waits
// in the returned state, with both messages, until spake_responder_verify has checked the
// initiator's tag.
base::Result<ResponderResponse> respond_with(Transcript transcript, SpakeState st,
                                             base::ByteView initiator_msg) {
  base::Bytes own(st.own_msg.begin(), st.own_msg.end());
  auto key = spake2_finish(std::move(st), initiator_msg);
  if (!key) return std::move(key).error();
  ResponderResponse out;
  // Computed before the transcript is moved into the state below.
  out.tag = confirm_tag(transcript, key.value(), PairRole::Responder, initiator_msg, own);
  out.msg = own;
  out.state.transcript = std::move(transcript);
  out.state.key = key.value();
  out.state.initiator_msg.assign(initiator_msg.begin(), initiator_msg.end());
  out.state.responder_msg = std::move(own);
  return out;
}

}  // namespace

// The identities are taken first because the transcript is moved in the same call that uses them,
// and the order in which arguments are evaluated is not fixed.
InitiatorSpake spake_initiator_start(Transcript transcript, std::string_view code) {
  const auto id_a = spake_identity(transcript, PairRole::Initiator);
  const auto id_b = spake_identity(transcript, PairRole::Responder);
  return initiator_from_state(std::move(transcript), spake2_start(SpakeSide::A, code, id_a, id_b));
}

// With a given scalar the message is reproducible; everything else matches spake_initiator_start.
InitiatorSpake spake_initiator_start_with_scalar(Transcript transcript, std::string_view code,
                                                 const Scalar& x) {
  const auto id_a = spake_identity(transcript, PairRole::Initiator);
  const auto id_b = spake_identity(transcript, PairRole::Responder);
  return initiator_from_state(std::move(transcript),
                              spake2_start_with_scalar(SpakeSide::A, code, id_a, id_b, x));
}

base::Result<InitiatorFinish> spake_initiator_finish(InitiatorSpake&& spake, base::ByteView responder_msg,
                                                     base::ByteView responder_tag) {
  auto key = spake2_finish(std::move(spake.state), responder_msg);
  if (!key) return std::move(key).error();
  // The responder's tag is checked before the initiator's is made, so on a mismatch the caller
  // gets an error and no tag to send.
  if (!verify_tag(spake.transcript, key.value(), PairRole::Responder, spake.msg, responder_msg,
                  responder_tag)) {
    return spake_confirm_failed();
  }
  InitiatorFinish out;
  out.tag = confirm_tag(spake.transcript, key.value(), PairRole::Initiator, spake.msg, responder_msg);
  out.key = key.value();
  out.responder_key = spake.transcript.responder_key;
  return out;
}

// Fails only if the initiator's message is malformed or unusable; a wrong code passes here and is
// caught when tags are compared.
base::Result<ResponderResponse> spake_responder_respond(Transcript transcript, std::string_view code,
                                                        base::ByteView initiator_msg) {
  const auto id_a = spake_identity(transcript, PairRole::Initiator);
  const auto id_b = spake_identity(transcript, PairRole::Responder);
  return respond_with(std::move(transcript), spake2_start(SpakeSide::B, code, id_a, id_b), initiator_msg);
}

base::Result<ResponderResponse> spake_responder_respond_with_scalar(Transcript transcript,
                                                                    std::string_view code,
                                                                    base::ByteView initiator_msg,
                                                                    const Scalar& y) {
  const auto id_a = spake_identity(transcript, PairRole::Initiator);
  const auto id_b = spake_identity(transcript, PairRole::Responder);
  return respond_with(std::move(transcript), spake2_start_with_scalar(SpakeSide::B, code, id_a, id_b, y),
                      initiator_msg);
}

// The last check of the ceremony: run_responder sends the seed only after this succeeds. The
// initiator key returned is the one from the transcript, which accept_responder took from the
// connection's peer id.
base::Result<ResponderVerified> spake_responder_verify(ResponderSpake&& spake, base::ByteView initiator_tag) {
  if (!verify_tag(spake.transcript, spake.key, PairRole::Initiator, spake.initiator_msg, spake.responder_msg,
                  initiator_tag)) {
    return spake_confirm_failed();
  }
  return ResponderVerified{spake.key, spake.transcript.initiator_key};
}

}  // namespace orv::net::pairing
