#pragma once
// Subnet membership proofs between two brokers: the per-subnet mesh key derived from a shared
// seed, the tag that binds that key to both endpoints and both fresh nonces, and the byte form
// of the messages that carry offers and proofs. Everything here is pure; the exchange that
// drives it is net/mesh/seed_exchange.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace orv::net::mesh {

inline constexpr std::size_t MK_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;

using MeshKey = std::array<std::uint8_t, MK_LEN>;
using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using ProofTag = std::array<std::uint8_t, TAG_LEN>;
// An ed25519 public key in its 32-byte compressed form.
using KeyBytes = std::array<std::uint8_t, KEY_LEN>;

// Fixed on every member: changing any of them splits the mesh.
inline constexpr std::string_view MESH_KEY_LABEL = "orv-mesh-subnet-key";
inline constexpr std::string_view SEED_PROOF_LABEL = "orv-mesh-seed-proof-tag-v1";
static_assert(MESH_KEY_LABEL.size() == 19);
static_assert(SEED_PROOF_LABEL.size() == 26);

enum class SeedProofRole : std::uint8_t { Dialer, Acceptor };

// The role's fixed name, 6 bytes for the dialer and 8 for the acceptor; it enters every tag so
// a tag cannot be reflected back as the other side's proof.
std::string_view role_name(SeedProofRole role);

// What one tag covers. Keys and nonces are ordered by role, never own-side first, so both ends
// build the same context.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  KeyBytes dialer_key{};
  KeyBytes acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// The HKDF info string of one (subnet, epoch): label, u32 name length, name, u64 epoch.
base::Bytes mesh_key_info(std::string_view subnet, std::uint64_t epoch);
MeshKey mesh_key(base::ByteView seed, std::string_view subnet, std::uint64_t epoch);

// The MAC input of a tag: label, role name, u32 name length, name, u64 epoch, both keys, both
// nonces.
base::Bytes seed_proof_input(const ProofContext& context, SeedProofRole role);
ProofTag seed_proof_tag(const ProofContext& context, const MeshKey& key, SeedProofRole role);
// Constant-time check; anything but exactly 32 bytes never matches.
bool verify_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                       base::ByteView received);

struct Value0 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const Value0&, const Value0&) = default;
};
struct Value1 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const Value1&, const Value1&) = default;
};
struct Offer {
  Nonce nonce{};
  std::vector<std::string> names;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct ProofPair {
  std::uint64_t epoch = 0;
  ProofTag tag{};
  friend bool operator==(const ProofPair&, const ProofPair&) = default;
};
struct Proofs {
  std::vector<ProofPair> pairs;
  friend bool operator==(const Proofs&, const Proofs&) = default;
};

// Wire tags 0..3 follow the alternative index.
using SeedProofMsg = std::variant<Value0, Value1, Offer, Proofs>;

inline constexpr std::size_t MAX_PROOF_PAIRS = 2;
// Storage reserved up front for an offer's names, whatever count the peer claims.
inline constexpr std::size_t OFFER_RESERVE_CAP = 64;

base::Bytes encode_proof_msg(const SeedProofMsg& message);
std::optional<SeedProofMsg> decode_proof_msg(base::ByteView bytes);

}  // namespace orv::net::mesh
