#pragma once
// What both sides of a pairing ceremony agreed on, and the two derivations bound to it: the
// SPAKE2 identities of each role and the key-confirmation tags. Any disagreement (another
// subnet, epoch, step or key) makes the tags differ, so a ceremony against the wrong peer or
// for the wrong subnet cannot complete.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "proto/identity.hpp"

namespace orv::net::pairing {

inline constexpr std::size_t TAG_LEN = 32;
using Tag = std::array<std::uint8_t, TAG_LEN>;

// Fixed domain labels; their lengths are part of the protocol, their text is ours.
inline constexpr std::string_view IDENTITY_LABEL = "orv-core/pair/spake-id";
inline constexpr std::string_view CONFIRM_LABEL = "orv-core/pair/confirm-tag/0";
static_assert(IDENTITY_LABEL.size() == 22);
static_assert(CONFIRM_LABEL.size() == 27);

// The joiner is SPAKE2 side A, the member holding the seed side B.
enum class PairRole { Initiator, Responder };
std::string_view role_word(PairRole role);  // 9 ASCII bytes each

struct Transcript {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  proto::PublicKey initiator_key;
  proto::PublicKey responder_key;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// Label, then the role word, subnet, epoch, step and both keys, each behind a u32 length.
base::Bytes spake_identity(const Transcript& t, PairRole role);

// HMAC-SHA-256 keyed by the shared key. Message A is always the initiator's SPAKE2 message
// and message B the responder's, whichever role the tag is for.
Tag confirm_tag(const Transcript& t, base::ByteView key, PairRole role, base::ByteView msg_a,
                base::ByteView msg_b);
// Constant-time comparison; a received tag of any length but 32 never verifies.
bool verify_tag(const Transcript& t, base::ByteView key, PairRole role, base::ByteView msg_a,
                base::ByteView msg_b, base::ByteView received);

}  // namespace orv::net::pairing
