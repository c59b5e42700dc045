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
inline asio::awaitable<bool> write_proof_frame(net::ByteStream& stream, base::ByteView body) {
  base::Bytes header(4);
  const auto len = static_cast<std::uint32_t>(body.size());
  header[0] = static_cast<std::uint8_t>(len >> 24);
  header[1] = static_cast<std::uint8_t>(len >> 16);
  header[2] = static_cast<std::uint8_t>(len >> 8);
  header[3] = static_cast<std::uint8_t>(len);
  base::Status head = co_await stream.write_all(header);
  if (!head.ok()) co_return false;
  base::Status rest = co_await stream.write_all(body);
  co_return rest.ok();
}

// The line for a frame refused for its length; `what` names the frame ("roster").
base::DiagLine frame_dropped_line(std::string_view what, std::uint32_t len, std::size_t max);

// The length is checked before the body is read, so a peer cannot make us allocate more than
// `max` bytes per frame. With `what` given, a frame refused for its length is reported in
// one diagnostic line.
inline asio::awaitable<std::optional<base::Bytes>> read_proof_frame(net::ByteStream& stream, std::size_t max,
                                                             std::string_view what = {}) {
  auto header = co_await stream.read_exact(4);
  if (!header.ok() || header->size() != 4) co_return std::nullopt;
  const auto& h = *header;
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (len > max && !what.empty()) base::diag_line(frame_dropped_line(what, len, max));
  if (len == 0 || len > max) co_return std::nullopt;
  auto body = co_await stream.read_exact(len);
  if (!body.ok() || body->size() != len) co_return std::nullopt;
  co_return std::move(*body);
}

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> read_msg(net::ByteStream& stream) {
  auto frame = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
  if (!frame) co_return std::nullopt;
  auto msg = mesh::decode_proof_msg(*frame);
  if (!msg || !std::holds_alternative<T>(*msg)) co_return std::nullopt;
  co_return std::get<T>(std::move(*msg));
}

inline asio::awaitable<bool> send_msg(net::ByteStream& stream, const mesh::SeedProofMsg& msg) {
  const base::Bytes body = mesh::encode_proof_msg(msg);
  co_return co_await write_proof_frame(stream, body);
}

inline asio::awaitable<void> finish_quietly(net::ByteStream& stream) {
  base::Status ignored = co_await stream.finish();
  (void)ignored;
}

// Waits, bounded, for the peer's end of the stream. Over QUIC the acceptor's last write
// completes only once the dialer acknowledged its bytes; a dialer that let go of the stream as
// soon as it had read them stops the acceptor's send half, and a stop that reaches the acceptor
// before the acknowledgement fails that write and with it the acceptor's admission, while the
// dialer counts the connection admitted.
inline asio::awaitable<void> await_peer_end(net::ByteStream& stream) {
  (void)co_await base::with_timeout(PEER_END_WAIT, stream.read_exact(1));
}

// The items of a seed push that reach the hook: only subnets in which the peer proved our
// current seed may hand us a seed.
inline void apply_seed_push(const std::optional<base::Bytes>& frame, const MeshHooks& hooks,
                            const SubnetSet& accepted) {
  if (!frame || !hooks.seed_update) return;
  auto items = decode_seed_push(*frame);
  if (!items) return;
  for (auto& item : *items) {
    if (accepted.count(item.subnet) == 0) continue;
    hooks.seed_update(item.subnet, std::move(item.seed), item.epoch);
  }
}

}  // namespace detail

namespace detail {

inline void apply_roster(const std::optional<base::Bytes>& frame, const MeshHooks& hooks,
                         const SubnetSet& accepted) {
  if (!frame) return;
  auto roster = decode_roster_message(*frame);
  if (!roster) return;
  auto kept = roster_in(std::move(*roster), accepted);
  if (hooks.roster_merge) hooks.roster_merge(std::move(kept.members), std::move(kept.tombstones));
}

inline base::Bytes own_roster(const MeshHooks& hooks, const SubnetSet& accepted,
                              const base::Json& own_addr_json) {
  RosterSnapshot snapshot;
  if (hooks.roster_snapshot) snapshot = hooks.roster_snapshot(accepted, own_addr_json);
  return encode_roster_message(snapshot.members, snapshot.tombstones);
}

}  // namespace detail

// Swaps rosters with the peer: the dialer sends first, the acceptor answers after its read,
// whatever that read gave.
inline asio::awaitable<void> roster_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                  const SubnetSet& accepted, const base::Json& own_addr_json) {
  if (side == SeedProofRole::Dialer) {
    const base::Bytes ours = detail::own_roster(hooks, accepted, own_addr_json);
    if (!co_await write_proof_frame(stream, ours)) co_return;
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME, "roster");
    detail::apply_roster(theirs, hooks, accepted);
  } else {
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME, "roster");
    detail::apply_roster(theirs, hooks, accepted);
    const base::Bytes ours = detail::own_roster(hooks, accepted, own_addr_json);
    (void)co_await write_proof_frame(stream, ours);
  }
}

// Pushes this side's current seeds of the stale subnets and takes the peer's push.
inline asio::awaitable<void> seed_push_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                     const SubnetSet& accepted, const std::vector<std::string>& stale,
                                     const KeyTable& table) {
  const base::Bytes ours = encode_seed_push(seed_push_list(stale, table));
  if (side == SeedProofRole::Dialer) {
    if (!co_await write_proof_frame(stream, ours)) co_return;
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
    detail::apply_seed_push(theirs, hooks, accepted);
  } else {
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
    detail::apply_seed_push(theirs, hooks, accepted);
    (void)co_await write_proof_frame(stream, ours);
  }
}

// Runs one side of the exchange on an open stream. Finishes the send half after a completed
// exchange and on the two refusals over the common list; other failures leave the stream to
// the caller to drop.
inline asio::awaitable<std::optional<SubnetSet>> run_seed_proof_on(net::ByteStream& stream, SeedProofParams params) {
  const bool dialer = params.role == SeedProofRole::Dialer;
  const SeedProofRole peer_role = dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
  const mesh::KeyBytes& dialer_key = dialer ? params.own_key : params.peer_key;
  const mesh::KeyBytes& acceptor_key = dialer ? params.peer_key : params.own_key;
  const std::string peer_hex = base::hex_encode(params.peer_key);
  const KeyTable table = key_table(params.keys);

  std::vector<std::string> common;
  mesh::Nonce dialer_nonce{};
  mesh::Nonce acceptor_nonce{};
  std::vector<mesh::Proofs> received;

  if (dialer) {
    dialer_nonce = fresh_nonce();
    mesh::Offer offer;
    offer.nonce = dialer_nonce;
    for (const auto& key : params.keys) offer.names.push_back(key.name);
    if (!co_await detail::send_msg(stream, offer)) co_return std::nullopt;
    auto answer = co_await detail::read_msg<mesh::Offer>(stream);
    if (!answer) co_return std::nullopt;
    acceptor_nonce = answer->nonce;
    common = std::move(answer->names);
    bool unknown = false;
    for (const auto& name : common) unknown = unknown || table.count(name) == 0;
    if (common.empty() || unknown) {
      co_await detail::finish_quietly(stream);
      co_return std::nullopt;
    }
  } else {
    auto offer = co_await detail::read_msg<mesh::Offer>(stream);
    if (!offer) co_return std::nullopt;
    dialer_nonce = offer->nonce;
    common = common_names(offer->names, table);
    acceptor_nonce = fresh_nonce();
    mesh::Offer answer;
    answer.nonce = acceptor_nonce;
    answer.names = common;
    if (!co_await detail::send_msg(stream, answer)) co_return std::nullopt;
    if (common.empty()) {
      co_await detail::finish_quietly(stream);
      co_return std::nullopt;
    }
  }

  auto contexts = proof_contexts(common, table, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
  if (!contexts) co_return std::nullopt;  // every common name is in the table by now

  // The dialer proves first; the acceptor answers only after it has read every proof.
  if (dialer) {
    for (const auto& ctx : *contexts) {
      if (!co_await detail::send_msg(stream, make_proofs(ctx, params.role))) co_return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < contexts->size(); ++i) {
    auto proofs = co_await detail::read_msg<mesh::Proofs>(stream);
    if (!proofs) co_return std::nullopt;
    received.push_back(std::move(*proofs));
  }
  if (!dialer) {
    for (const auto& ctx : *contexts) {
      if (!co_await detail::send_msg(stream, make_proofs(ctx, params.role))) co_return std::nullopt;
    }
  }

  const Verdicts verdicts = judge_proofs(*contexts, received, peer_role, params.hooks, peer_hex);

  if (params.hooks) {
    co_await roster_step(params.role, stream, *params.hooks, verdicts.accepted, params.own_addr_json);
    co_await seed_push_step(params.role, stream, *params.hooks, verdicts.accepted, verdicts.stale, table);
  }

  co_await detail::finish_quietly(stream);
  if (dialer) co_await detail::await_peer_end(stream);
  co_return admission_result(verdicts.stale, verdicts.accepted);
}

// The acceptor's side under a bound: a dialer that goes silent part-way gives none once the
// bound has passed, instead of holding the connection's task for as long as it lives.
inline asio::awaitable<std::optional<SubnetSet>> accept_seed_proof(
    net::ByteStream& stream, SeedProofParams params, std::chrono::steady_clock::duration bound = ACCEPTOR_BOUND) {
  params.role = SeedProofRole::Acceptor;
  auto outcome = co_await base::with_timeout(bound, run_seed_proof_on(stream, std::move(params)));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace orv::net::mesh
