/*
 * Serializes a pairing transcript into two byte strings: one is a role's identity, the other is
 * the input to that role's confirmation tag. Each starts with its own label and includes the role
 * word, which keeps output for one role or purpose from passing as another. Both peers must build
 * identical bytes, so field order and framing are a fixed format.
 */
#include "net/pairing/transcript.hpp"

#include "net/mesh/byte_cursor.hpp"
#include "proto/digest.hpp"

namespace orv::net::pairing {

namespace {

constexpr std::string_view INITIATOR_WORD = "initiator";
constexpr std::string_view RESPONDER_WORD = "responder";
// confirm_tag writes the role word without a length, so equal sizes keep the next field at a fixed
// offset.
static_assert(INITIATOR_WORD.size() == 9 && RESPONDER_WORD.size() == 9);

// Gives the integer its own buffer so that put_field can prefix it with a length.
base::Bytes u64_bytes(std::uint64_t v) {
  base::Bytes out;
  mesh::put_u64(out, v);
  return out;
}

}  // namespace

std::string_view role_word(PairRole role) {
  return role == PairRole::Initiator ? INITIATOR_WORD : RESPONDER_WORD;
}

base::Bytes spake_identity(const Transcript& t, PairRole role) {
  base::Bytes out;
  mesh::put_bytes(out, base::as_bytes(IDENTITY_LABEL));
  mesh::put_field(out, base::as_bytes(role_word(role)));
  mesh::put_field(out, base::as_bytes(t.subnet));
  mesh::put_field(out, u64_bytes(t.epoch));
  mesh::put_field(out, u64_bytes(t.step));
  mesh::put_field(out, proto::public_key_bytes(t.initiator_key));
  mesh::put_field(out, proto::public_key_bytes(t.responder_key));
  return out;
}

Tag confirm_tag(const Transcript& t, base::ByteView key, PairRole role, base::ByteView msg_a,
                base::ByteView msg_b) {
  base::Bytes data;
  mesh::put_bytes(data, base::as_bytes(CONFIRM_LABEL));
  mesh::put_bytes(data, base::as_bytes(role_word(role)));
  mesh::put_field(data, msg_a);
  mesh::put_field(data, msg_b);
  mesh::put_field(data, base::as_bytes(t.subnet));
  mesh::put_u64(data, t.epoch);
  mesh::put_u64(data, t.step);
  mesh::put_bytes(data, proto::public_key_bytes(t.initiator_key));
  mesh::put_bytes(data, proto::public_key_bytes(t.responder_key));
  return proto::hmac_sha256(key, data);
}

bool verify_tag(const Transcript& t, base::ByteView key, PairRole role, base::ByteView msg_a,
                base::ByteView msg_b, base::ByteView received) {
  if (received.size() != TAG_LEN) return false;
  const Tag expected = confirm_tag(t, key, role, msg_a, msg_b);
  return proto::tags_equal(expected, received);
}

}  // namespace orv::net::pairing
