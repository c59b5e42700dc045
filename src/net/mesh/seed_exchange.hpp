#pragma once
// The seed-proof admission exchange: over one bidirectional stream both sides offer the
// subnets they hold, prove their seeds of the common ones (current and previous generation)
// without sending them, and judge the peer's proofs. The result is the set of subnets in which
// the peer proved this side's current seed, or none when it proved nothing usable.
//
// The exchange runs on a net::ByteStream, so the same code runs over a QUIC stream and over an
// in-memory pipe.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/diag.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "net/mesh/membership.hpp"
#include "net/mesh/seedproof.hpp"

namespace orv::net::mesh {

namespace mesh = net::mesh;
using mesh::SeedProofRole;

inline constexpr std::size_t MAX_PROOF_FRAME = 65536;
// A silent dialer must not hold an accepted connection's task for ever.
inline constexpr std::chrono::milliseconds ACCEPTOR_BOUND{10000};
// How long a dialer that finished its exchange waits for the acceptor's end of the stream.
inline constexpr std::chrono::milliseconds PEER_END_WAIT{5000};

using KeyTable = std::map<std::string, SubnetKey>;

// Later records of the same name win.
KeyTable key_table(const std::vector<SubnetKey>& keys);

// 32 bytes from the operating system's random source.
mesh::Nonce fresh_nonce();

struct SubnetContexts {
  std::string name;
  mesh::ProofContext current;
  mesh::MeshKey current_key{};
  std::optional<std::pair<mesh::ProofContext, mesh::MeshKey>> previous;
};

// One entry per name, in order; none when a name is not in the table.
std::optional<std::vector<SubnetContexts>> proof_contexts(
    const std::vector<std::string>& names, const KeyTable& table, const mesh::KeyBytes& dialer_key,
    const mesh::KeyBytes& acceptor_key, const mesh::Nonce& dialer_nonce, const mesh::Nonce& acceptor_nonce);

mesh::Proofs make_proofs(const SubnetContexts& contexts, SeedProofRole own_role);

struct ProofMatch {
  bool current = false;
  bool previous = false;
};
ProofMatch proofs_match(const SubnetContexts& contexts, const mesh::Proofs& received,
                        SeedProofRole peer_role);

enum class ProofVerdict : std::uint8_t { Current, Previous, Rejected };
ProofVerdict proof_verdict(bool current_matched, bool previous_matched, std::optional<PeerPolicy> policy);

struct Verdicts {
  std::vector<std::string> stale;  // proved only this side's previous seed, in common-list order
  SubnetSet accepted;              // proved this side's current seed
};
Verdicts judge_proofs(const std::vector<SubnetContexts>& contexts, const std::vector<mesh::Proofs>& received,
                      SeedProofRole peer_role, const std::optional<MeshHooks>& hooks,
                      const std::string& peer_key_hex);

std::optional<SubnetSet> admission_result(const std::vector<std::string>& stale, const SubnetSet& accepted);

// The acceptor's answer: the offered names it holds, ascending by bytes, each once.
std::vector<std::string> common_names(const std::vector<std::string>& offered, const KeyTable& table);

// The roster message: members and tombstones, every text a length-prefixed field; a member's
// address is its compact JSON text, or an empty field when it has none.
base::Bytes encode_roster_message(const std::vector<store::RosterEntry>& members,
                                  const std::vector<store::Tombstone>& tombstones);
std::optional<RosterSnapshot> decode_roster_message(base::ByteView body);
// Only records of subnets in `accepted`, order kept.
RosterSnapshot roster_in(RosterSnapshot roster, const SubnetSet& accepted);

struct SeedPush {
  std::string subnet;
  base::Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const SeedPush&, const SeedPush&) = default;
};
std::vector<SeedPush> seed_push_list(const std::vector<std::string>& stale, const KeyTable& table);
base::Bytes encode_seed_push(const std::vector<SeedPush>& items);
std::optional<std::vector<SeedPush>> decode_seed_push(base::ByteView body);

// Everything one side brings to an exchange.
struct SeedProofParams {
  mesh::KeyBytes own_key{};
  mesh::KeyBytes peer_key{};
  SeedProofRole role = SeedProofRole::Dialer;
  std::vector<SubnetKey> keys;
  std::optional<MeshHooks> hooks;
  base::Json own_addr_json;
};

// ---- frames ----

// A u32 big-endian length, then the body, as two complete writes.
asio::awaitable<bool> write_proof_frame(net::ByteStream& stream, base::ByteView body);

// The line for a frame refused for its length; `what` names the frame ("roster").
base::DiagLine frame_dropped_line(std::string_view what, std::uint32_t len, std::size_t max);

// The length is checked before the body is read, so a peer cannot make us allocate more than
// `max` bytes per frame. With `what` given, a frame refused for its length is reported in
// one diagnostic line.
asio::awaitable<std::optional<base::Bytes>> read_proof_frame(net::ByteStream& stream, std::size_t max,
                                                             std::string_view what = {});

// Swaps rosters with the peer: the dialer sends first, the acceptor answers after its read,
// whatever that read gave.
asio::awaitable<void> roster_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                  const SubnetSet& accepted, const base::Json& own_addr_json);

// Pushes this side's current seeds of the stale subnets and takes the peer's push.
asio::awaitable<void> seed_push_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                     const SubnetSet& accepted, const std::vector<std::string>& stale,
                                     const KeyTable& table);

// Runs one side of the exchange on an open stream. Finishes the send half after a completed
// exchange and on the two refusals over the common list; other failures leave the stream to
// the caller to drop.
asio::awaitable<std::optional<SubnetSet>> run_seed_proof_on(net::ByteStream& stream, SeedProofParams params);

// The acceptor's side under a bound: a dialer that goes silent part-way gives none once the
// bound has passed, instead of holding the connection's task for as long as it lives.
asio::awaitable<std::optional<SubnetSet>> accept_seed_proof(
    net::ByteStream& stream, SeedProofParams params,
    std::chrono::steady_clock::duration bound = ACCEPTOR_BOUND);

}  // namespace orv::net::mesh
