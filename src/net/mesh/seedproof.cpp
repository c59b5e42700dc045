/*
 * Derives a subnet's key from its seed, computes and checks the tags that prove possession of that
 * key, and converts messages to and from bytes. A seed goes through HKDF to a key, and that key
 * authenticates an input built from the proof context and a role name. Checking a tag rebuilds it
 * from the same context, so both ends must lay out every field identically. Decoding refuses
 * malformed input with none.
 */
#include "net/mesh/seedproof.hpp"

#include <algorithm>

#include "net/mesh/byte_cursor.hpp"
#include "proto/digest.hpp"

namespace orv::net::mesh {

namespace {

constexpr std::string_view DIALER_NAME = "dialer";
constexpr std::string_view ACCEPTOR_NAME = "acceptor";
static_assert(DIALER_NAME.size() == 6);
static_assert(ACCEPTOR_NAME.size() == 8);

constexpr std::uint8_t TAG_VALUE0 = 0;
constexpr std::uint8_t TAG_VALUE1 = 1;
constexpr std::uint8_t TAG_OFFER = 2;
constexpr std::uint8_t TAG_PROOFS = 3;

// Needs at least N bytes in the view: the copy does not check, so callers test the length first.
template <std::size_t N>
std::array<std::uint8_t, N> take_array(base::ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

std::string_view role_name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? DIALER_NAME : ACCEPTOR_NAME;
}

base::Bytes mesh_key_info(std::string_view subnet, std::uint64_t epoch) {
  base::Bytes info;
  // The 12 is the u32 name length plus the u64 epoch. For subnet "lab" the info is 19 + 12 + 3 =
  // 34 bytes.
  info.reserve(MESH_KEY_LABEL.size() + 12 + subnet.size());
  put_bytes(info, base::as_bytes(MESH_KEY_LABEL));
  put_text_field(info, subnet);
  put_u64(info, epoch);
  return info;
}

MeshKey mesh_key(base::ByteView seed, std::string_view subnet, std::uint64_t epoch) {
  const auto okm = proto::hkdf_sha256(seed, mesh_key_info(subnet, epoch), MK_LEN);
  return take_array<MK_LEN>(okm);
}

base::Bytes seed_proof_input(const ProofContext& context, SeedProofRole role) {
  base::Bytes input;
  // 166 is the 26-byte label, 12 bytes for name length and epoch, and four 32-byte keys and
  // nonces; 8 is the longer role name. A dialer's input for "lab" takes 166 + 6 + 3 = 175 bytes,
  // within the 177 reserved.
  input.reserve(166 + 8 + context.subnet.size());
  put_bytes(input, base::as_bytes(SEED_PROOF_LABEL));
  put_bytes(input, base::as_bytes(role_name(role)));
  put_text_field(input, context.subnet);
  put_u64(input, context.epoch);
  put_bytes(input, context.dialer_key);
  put_bytes(input, context.acceptor_key);
  put_bytes(input, context.dialer_nonce);
  put_bytes(input, context.acceptor_nonce);
  return input;
}

ProofTag seed_proof_tag(const ProofContext& context, const MeshKey& key, SeedProofRole role) {
  return proto::hmac_sha256(key, seed_proof_input(context, role));
}

// The role is that of the side that made the tag, so a caller checking its peer passes the peer's
// role, not its own.
bool verify_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                       base::ByteView received) {
  if (received.size() != TAG_LEN) return false;
  const auto expected = seed_proof_tag(context, key, role);
  return proto::tags_equal(expected, received);
}

base::Bytes encode_proof_msg(const SeedProofMsg& message) {
  base::Bytes out;
  if (const auto* v0 = std::get_if<Value0>(&message)) {
    out.push_back(TAG_VALUE0);
    put_bytes(out, v0->value);
  } else if (const auto* v1 = std::get_if<Value1>(&message)) {
    out.push_back(TAG_VALUE1);
    put_bytes(out, v1->value);
  } else if (const auto* offer = std::get_if<Offer>(&message)) {
    out.push_back(TAG_OFFER);
    put_bytes(out, offer->nonce);
    put_u32(out, static_cast<std::uint32_t>(offer->names.size()));
    for (const auto& name : offer->names) put_text_field(out, name);
  } else {
    // Proofs is the one alternative left here; a new one added to the variant without its own
    // branch would make this get throw.
    const auto& proofs = std::get<Proofs>(message);
    out.push_back(TAG_PROOFS);
    put_u32(out, static_cast<std::uint32_t>(proofs.pairs.size()));
    for (const auto& pair : proofs.pairs) {
      put_u64(out, pair.epoch);
      put_bytes(out, pair.tag);
    }
  }
  return out;
}

std::optional<SeedProofMsg> decode_proof_msg(base::ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t tag = bytes[0];
  const base::ByteView body = bytes.subspan(1);
  switch (tag) {
    case TAG_VALUE0:
    case TAG_VALUE1: {
      if (body.size() != 32) return std::nullopt;
      auto value = take_array<32>(body);
      if (tag == TAG_VALUE0) return SeedProofMsg{Value0{value}};
      return SeedProofMsg{Value1{value}};
    }
    case TAG_OFFER: {
      // Nonce and count together need 36 bytes, which is what makes the two unchecked dereferences
      // below valid.
      if (body.size() < NONCE_LEN + 4) return std::nullopt;
      ByteCursor cursor(body);
      Offer offer;
      offer.nonce = take_array<NONCE_LEN>(*cursor.read_bytes(NONCE_LEN));
      const std::uint32_t count = *cursor.read_u32();
      // The count is the peer's claim: storage grows only with names actually present.
      offer.names.reserve(std::min<std::size_t>(count, OFFER_RESERVE_CAP));
      for (std::uint32_t i = 0; i < count; ++i) {
        auto name = cursor.read_text_field();
        if (!name) return std::nullopt;
        offer.names.push_back(std::move(*name));
      }
      // Bytes left over after the last counted name refuse the whole message.
      if (!cursor.at_end()) return std::nullopt;
      return SeedProofMsg{std::move(offer)};
    }
    case TAG_PROOFS: {
      if (body.size() < 4) return std::nullopt;
      ByteCursor cursor(body);
      const std::uint32_t count = *cursor.read_u32();
      // Checked before any pair is read. A full message of two pairs is 1 + 4 + 2 * 40 = 85 bytes,
      // tag byte included.
      if (count > MAX_PROOF_PAIRS) return std::nullopt;
      Proofs proofs;
      for (std::uint32_t i = 0; i < count; ++i) {
        auto epoch = cursor.read_u64();
        if (!epoch) return std::nullopt;
        auto tag_bytes = cursor.read_bytes(TAG_LEN);
        if (!tag_bytes) return std::nullopt;
        proofs.pairs.push_back(ProofPair{*epoch, take_array<TAG_LEN>(*tag_bytes)});
      }
      if (!cursor.at_end()) return std::nullopt;
      return SeedProofMsg{std::move(proofs)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace orv::net::mesh
