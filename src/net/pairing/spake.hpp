#pragma once
// SPAKE2 over the Ed25519 prime-order group, two-sided (side A uses M, side B uses N), keyed
// by the six-digit code, with identities and confirmation tags bound to the ceremony
// transcript. The responder proves the key first; the initiator second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "net/pairing/transcript.hpp"

namespace orv::net::pairing {

inline constexpr std::size_t SPAKE_MSG_LEN = 33;  // side byte + compressed group element
inline constexpr std::size_t SPAKE_KEY_LEN = 32;
using SpakeKey = std::array<std::uint8_t, SPAKE_KEY_LEN>;
using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

// Kind other, "SPAKE2 handshake failed: {detail}" (detail "bad side", "corrupt message" or
// "invalid length").
base::Error spake_handshake_error(std::string_view detail);
// Kind other, "key confirmation failed — pairing aborted".
base::Error spake_confirm_failed();

// ---- the bare exchange ----

enum class SpakeSide : std::uint8_t { A = 0x41, B = 0x42 };

// The two fixed points, frozen. Each is the Elligator 2 image (cofactor cleared) of the
// SHA-256 digest of a fixed label, so nobody knows its discrete logarithm:
//   M = crypto_core_ed25519_from_uniform(SHA-256("orv-core/pair/spake2/M"))
//   N = crypto_core_ed25519_from_uniform(SHA-256("orv-core/pair/spake2/N"))
// derive_spake_point recomputes them from the labels.
inline constexpr std::string_view SPAKE_M_LABEL = "orv-core/pair/spake2/M";
inline constexpr std::string_view SPAKE_N_LABEL = "orv-core/pair/spake2/N";
const Point& spake_point_m();
const Point& spake_point_n();
Point derive_spake_point(std::string_view label);

// The password scalar: SHA-512("orv-core/pair/spake2/w" || u32 length || password) mod L.
Scalar spake_password_scalar(std::string_view password);

// One side's single-use state.
struct SpakeState {
  SpakeSide side = SpakeSide::A;
  Scalar secret{};  // the ephemeral scalar
  Scalar w{};
  base::Bytes id_a, id_b;
  std::array<std::uint8_t, SPAKE_MSG_LEN> own_msg{};
};

// Starts a side with a fresh random scalar. The message is side byte || (secret*G + w*M)
// for side A, or (secret*G + w*N) for side B.
SpakeState spake2_start(SpakeSide side, std::string_view password, base::ByteView id_a, base::ByteView id_b);
// The same with a given ephemeral scalar (reduced mod L first): for fixed test vectors.
SpakeState spake2_start_with_scalar(SpakeSide side, std::string_view password, base::ByteView id_a,
                                    base::ByteView id_b, const Scalar& secret);
// Completes the exchange with the peer's message. The key is
//   SHA-256(label || len(idA) idA || len(idB) idB || len(msgA) msgA || len(msgB) msgB ||
//           len(K) K || len(w) w)
// with label "orv-core/pair/spake2/key" and K the shared group element; lengths are u32.
base::Result<SpakeKey> spake2_finish(SpakeState&& state, base::ByteView peer_msg);

// ---- the ceremony-facing operations ----

struct InitiatorSpake {
  SpakeState state;
  Transcript transcript;
  base::Bytes msg;  // the Spake1 message
};

struct ResponderSpake {
  Transcript transcript;
  SpakeKey key{};
  base::Bytes initiator_msg;
  base::Bytes responder_msg;
};

struct InitiatorFinish {
  SpakeKey key{};
  proto::PublicKey responder_key;
  Tag tag{};  // goes into Confirm
};

struct ResponderResponse {
  ResponderSpake state;
  base::Bytes msg;  // goes into Spake2 with the tag
  Tag tag{};
};

struct ResponderVerified {
  SpakeKey key{};
  proto::PublicKey initiator_key;
};

InitiatorSpake spake_initiator_start(Transcript transcript, std::string_view code);
InitiatorSpake spake_initiator_start_with_scalar(Transcript transcript, std::string_view code,
                                                 const Scalar& x);
base::Result<InitiatorFinish> spake_initiator_finish(InitiatorSpake&& spake, base::ByteView responder_msg,
                                                     base::ByteView responder_tag);

base::Result<ResponderResponse> spake_responder_respond(Transcript transcript, std::string_view code,
                                                        base::ByteView initiator_msg);
base::Result<ResponderResponse> spake_responder_respond_with_scalar(Transcript transcript,
                                                                    std::string_view code,
                                                                    base::ByteView initiator_msg,
                                                                    const Scalar& y);
base::Result<ResponderVerified> spake_responder_verify(ResponderSpake&& spake, base::ByteView initiator_tag);

}  // namespace orv::net::pairing
