/*
 * Lets two hosts prove to each other, subnet by subnet, that they hold its seed, and then trade
 * rosters and newer seeds. run_seed_proof_on leads through it: offers carry nonces and settle the
 * common names, proof_contexts ties these to both keys and nonces, and judge_proofs sorts the
 * names into accepted and stale. The accepted names filter what the peer may hand us, the stale
 * ones choose the seeds we push. In each exchange the dialer writes first and the acceptor reads
 * first; both sides must keep this order or they would wait for each other.
 */
#include "net/mesh/seed_exchange.hpp"

#include <algorithm>

#include "net/mesh/byte_cursor.hpp"
#include "proto/identity.hpp"

namespace orv::net::mesh {

// When a name occurs twice in the list, the later key replaces the earlier one. The table holds
// copies, so it does not depend on the list staying alive.
KeyTable key_table(const std::vector<SubnetKey>& keys) {
  KeyTable table;
  for (const auto& key : keys) table.insert_or_assign(key.name, key);
  return table;
}

mesh::Nonce fresh_nonce() {
  // The secret half of a throw-away key: 32 bytes straight from the system's random source.
  const auto key = proto::generate_signing_key();
  mesh::Nonce nonce{};
  const auto& secret = proto::secret_key_bytes(key);
  std::copy(secret.begin(), secret.end(), nonce.begin());
  return nonce;
}

// The result keeps the order of `names`. judge_proofs pairs contexts and received proofs by index,
// so this order must match the one in which the peer sends. A single name missing from the table
// fails the whole call.
std::optional<std::vector<SubnetContexts>> proof_contexts(
    const std::vector<std::string>& names, const KeyTable& table, const mesh::KeyBytes& dialer_key,
    const mesh::KeyBytes& acceptor_key, const mesh::Nonce& dialer_nonce, const mesh::Nonce& acceptor_nonce) {
  std::vector<SubnetContexts> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    const SubnetKey& key = it->second;
    SubnetContexts entry;
    entry.name = name;
    // Keys and nonces are placed by role, not by who is computing: the dialer's always come before
    // the acceptor's. Both hosts thus build the same context, without which no tag would verify.
    entry.current =
        mesh::ProofContext{name, key.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce};
    entry.current_key = mesh::mesh_key(key.seed, name, key.epoch);
    // During a rotation the older generation gets a context of its own, with its own epoch and a
    // key derived from the older seed, so a peer that has not yet rotated can still be recognised.
    if (key.previous) {
      const auto& [seed, epoch] = *key.previous;
      mesh::ProofContext previous{name, epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce};
      entry.previous.emplace(std::move(previous), mesh::mesh_key(seed, name, epoch));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Sends one pair, or two during a rotation: a host at epoch 7 that still holds epoch 6 proves
// both. The tag covers the sender's own role, and the receiver verifies it with that same role.
mesh::Proofs make_proofs(const SubnetContexts& contexts, SeedProofRole own_role) {
  mesh::Proofs proofs;
  proofs.pairs.push_back(
      {contexts.current.epoch, mesh::seed_proof_tag(contexts.current, contexts.current_key, own_role)});
  if (contexts.previous) {
    const auto& [ctx, key] = *contexts.previous;
    proofs.pairs.push_back({ctx.epoch, mesh::seed_proof_tag(ctx, key, own_role)});
  }
  return proofs;
}

// Tries each received pair against both of our generations, so neither the order nor the number of
// pairs matters. With ours at 7 and 6, a peer that sends 6 and 5 matches only as previous; one
// that sends 8 and 7 matches as current, because its older proof is our present epoch.
ProofMatch proofs_match(const SubnetContexts& contexts, const mesh::Proofs& received,
                        SeedProofRole peer_role) {
  ProofMatch match;
  for (const auto& pair : received.pairs) {
    if (pair.epoch == contexts.current.epoch &&
        mesh::verify_seed_proof(contexts.current, contexts.current_key, peer_role, pair.tag)) {
      match.current = true;
    }
    if (contexts.previous) {
      const auto& [ctx, key] = *contexts.previous;
      if (pair.epoch == ctx.epoch && mesh::verify_seed_proof(ctx, key, peer_role, pair.tag))
        match.previous = true;
    }
  }
  return match;
}

// Deny is tested first and overrides even a proof of the current seed. CurrentOnly differs from
// Normal only for a peer that proved nothing but the previous seed: it is rejected instead of
// counted as previous.
ProofVerdict proof_verdict(bool current_matched, bool previous_matched, std::optional<PeerPolicy> policy) {
  const PeerPolicy p = policy.value_or(PeerPolicy::Normal);
  if (p == PeerPolicy::Deny) return ProofVerdict::Rejected;
  if (current_matched) return ProofVerdict::Current;
  if (previous_matched && p == PeerPolicy::Normal) return ProofVerdict::Previous;
  return ProofVerdict::Rejected;
}

Verdicts judge_proofs(const std::vector<SubnetContexts>& contexts, const std::vector<mesh::Proofs>& received,
                      SeedProofRole peer_role, const std::optional<MeshHooks>& hooks,
                      const std::string& peer_key_hex) {
  Verdicts verdicts;
  // The shorter length bounds the loop; a context without received proofs ends up neither accepted
  // nor stale.
  const std::size_t n = std::min(contexts.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto match = proofs_match(contexts[i], received[i], peer_role);
    std::optional<PeerPolicy> policy;
    if (hooks) {
      // The hook is asked for every subnet, even when no proof matched. With no hooks at all the
      // policy stays empty, which proof_verdict treats as Normal.
      policy = hooks->peer_policy ? hooks->peer_policy(contexts[i].name, peer_key_hex) : PeerPolicy::Normal;
    }
    switch (proof_verdict(match.current, match.previous, policy)) {
      case ProofVerdict::Current:
        verdicts.accepted.insert(contexts[i].name);
        break;
      case ProofVerdict::Previous:
        // Stale names are kept apart from the accepted ones: they earn the peer a seed push, but
        // no roster records and no right to send us a seed.
        verdicts.stale.push_back(contexts[i].name);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return verdicts;
}

// No value means the peer is refused. An empty set is a different answer: the peer proved only
// previous seeds, so it is admitted without any accepted subnet.
std::optional<SubnetSet> admission_result(const std::vector<std::string>& stale, const SubnetSet& accepted) {
  if (stale.empty() && accepted.empty()) return std::nullopt;
  return accepted;
}

// Offered b, a, b, z against a table of a and b gives a, b. Each common subnet is proved once,
// however often the peer named it.
std::vector<std::string> common_names(const std::vector<std::string>& offered, const KeyTable& table) {
  std::vector<std::string> out;
  for (const auto& name : offered)
    if (table.count(name) != 0) out.push_back(name);
  // std::string compares as unsigned bytes, which is the byte order the peer expects.
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring duplicates, so it depends on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The message has no field tags: decode_roster_message reads the fields in exactly this order, so
// any change here must be made there as well. Each list is preceded by its count.
base::Bytes encode_roster_message(const std::vector<store::RosterEntry>& members,
                                  const std::vector<store::Tombstone>& tombstones) {
  base::Bytes out;
  mesh::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    mesh::put_text_field(out, m.pubkey_hex);
    mesh::put_text_field(out, m.subnet);
    mesh::put_text_field(out, m.label);
    mesh::put_text_field(out, m.machine_id);
    std::string address;
    if (m.address) {
      // Only text that is not UTF-8 fails to dump; such an address travels as none.
      if (auto text = base::dump_json(*m.address); text.ok()) address = std::move(*text);
    }
    // An empty field stands for "no address"; the decoder leaves the entry's address unset when it
    // sees one.
    mesh::put_text_field(out, address);
    mesh::put_text_field(out, m.last_seen);
    mesh::put_u64(out, m.lease_epoch);
  }
  mesh::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    mesh::put_text_field(out, t.pubkey_hex);
    mesh::put_text_field(out, t.subnet);
    mesh::put_text_field(out, t.stamp);
  }
  return out;
}

base::DiagLine frame_dropped_line(std::string_view what, std::uint32_t len, std::size_t max) {
  return {"MESH_FRAME_DROPPED: ", "peer's " + std::string(what) + " frame of " + std::to_string(len) +
                                      " bytes exceeds " + std::to_string(max) + " bytes; not taken"};
}

// Gives the whole roster or nothing: a short field, an address that is not JSON or a surplus byte
// discards the records already read too.
std::optional<RosterSnapshot> decode_roster_message(base::ByteView body) {
  mesh::ByteCursor cursor(body);
  RosterSnapshot roster;
  // Lists grow only with records actually read, never from the claimed counts.
  auto members = cursor.read_u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry entry;
    auto pubkey = cursor.read_text_field();
    // Each read runs only if the one before it succeeded, so the single test of `machine` covers
    // all four fields and makes the later dereferences valid.
    auto subnet = pubkey ? cursor.read_text_field() : std::nullopt;
    auto label = subnet ? cursor.read_text_field() : std::nullopt;
    auto machine = label ? cursor.read_text_field() : std::nullopt;
    if (!machine) return std::nullopt;
    auto address = cursor.read_field();
    if (!address) return std::nullopt;
    if (!address->empty()) {
      auto json = base::parse_json(base::as_text(*address));
      if (!json.ok()) return std::nullopt;
      entry.address = std::move(*json);
    }
    auto last_seen = cursor.read_text_field();
    if (!last_seen) return std::nullopt;
    auto lease = cursor.read_u64();
    if (!lease) return std::nullopt;
    entry.pubkey_hex = std::move(*pubkey);
    entry.subnet = std::move(*subnet);
    entry.label = std::move(*label);
    entry.machine_id = std::move(*machine);
    entry.last_seen = std::move(*last_seen);
    entry.lease_epoch = *lease;
    roster.members.push_back(std::move(entry));
  }
  auto tombstones = cursor.read_u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = cursor.read_text_field();
    auto subnet = pubkey ? cursor.read_text_field() : std::nullopt;
    auto stamp = subnet ? cursor.read_text_field() : std::nullopt;
    if (!stamp) return std::nullopt;
    roster.tombstones.push_back(store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left after the last tombstone mean that the counts and the body disagree, so the message
  // is refused.
  if (!cursor.at_end()) return std::nullopt;
  return roster;
}

// The subnet in each record is the peer's own claim. Dropping records outside `accepted` keeps a
// peer from changing the roster of a subnet whose current seed it did not prove.
RosterSnapshot roster_in(RosterSnapshot roster, const SubnetSet& accepted) {
  std::erase_if(roster.members, [&](const store::RosterEntry& m) { return accepted.count(m.subnet) == 0; });
  std::erase_if(roster.tombstones, [&](const store::Tombstone& t) { return accepted.count(t.subnet) == 0; });
  return roster;
}

// Takes the current seed and epoch from the table, never the previous pair, since the peer has
// already shown that it holds the older generation.
std::vector<SeedPush> seed_push_list(const std::vector<std::string>& stale, const KeyTable& table) {
  std::vector<SeedPush> out;
  for (const auto& name : stale) {
    auto it = table.find(name);
    if (it == table.end()) continue;
    out.push_back(SeedPush{name, it->second.seed, it->second.epoch});
  }
  return out;
}

base::Bytes encode_seed_push(const std::vector<SeedPush>& items) {
  base::Bytes out;
  mesh::put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    mesh::put_text_field(out, item.subnet);
    mesh::put_field(out, item.seed);
    mesh::put_u64(out, item.epoch);
  }
  return out;
}

// A count of zero yields an empty list, which is a valid push; no value is kept for a malformed
// body.
std::optional<std::vector<SeedPush>> decode_seed_push(base::ByteView body) {
  mesh::ByteCursor cursor(body);
  auto count = cursor.read_u32();
  if (!count) return std::nullopt;
  std::vector<SeedPush> items;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = cursor.read_text_field();
    if (!name) return std::nullopt;
    auto seed = cursor.read_field();
    if (!seed) return std::nullopt;
    auto epoch = cursor.read_u64();
    if (!epoch) return std::nullopt;
    items.push_back(SeedPush{std::move(*name), base::Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!cursor.at_end()) return std::nullopt;
  return items;
}

// The length goes first as four bytes, highest byte first: a body of 300 bytes is preceded by 00
// 00 01 2C. The result is false if either write fails.
asio::awaitable<bool> write_proof_frame(net::ByteStream& stream, base::ByteView body) {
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

// An empty `what` makes an oversized frame go unreported. Failed reads, zero length and excess
// length all give no value, so callers need only one test.
asio::awaitable<std::optional<base::Bytes>> read_proof_frame(net::ByteStream& stream, std::size_t max,
                                                             std::string_view what) {
  auto header = co_await stream.read_exact(4);
  if (!header.ok() || header->size() != 4) co_return std::nullopt;
  const auto& h = *header;
  // Each byte is widened to 32 unsigned bits before the shift; otherwise a first byte of 0x80 or
  // more would reach the sign bit of an int.
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (len > max && !what.empty()) base::diag_line(frame_dropped_line(what, len, max));
  // The claimed length is checked before the body is requested, so a peer cannot make us wait for
  // or store more than `max` bytes.
  if (len == 0 || len > max) co_return std::nullopt;
  auto body = co_await stream.read_exact(len);
  if (!body.ok() || body->size() != len) co_return std::nullopt;
  co_return std::move(*body);
}

namespace {

template <class T>
asio::awaitable<std::optional<T>> read_msg(net::ByteStream& stream) {
  auto frame = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
  if (!frame) co_return std::nullopt;
  auto msg = mesh::decode_proof_msg(*frame);
  // A well-formed message of another kind counts as a failure, which holds the peer to the fixed
  // sequence of offer, then proofs.
  if (!msg || !std::holds_alternative<T>(*msg)) co_return std::nullopt;
  co_return std::get<T>(std::move(*msg));
}

asio::awaitable<bool> send_msg(net::ByteStream& stream, const mesh::SeedProofMsg& msg) {
  // The body is a named local so that it lives in the coroutine frame while the write, which sees
  // only a view of it, is suspended.
  const base::Bytes body = mesh::encode_proof_msg(msg);
  co_return co_await write_proof_frame(stream, body);
}

asio::awaitable<void> finish_quietly(net::ByteStream& stream) {
  // The outcome is settled by the time this is called, so a failed finish does not change it.
  base::Status ignored = co_await stream.finish();
  (void)ignored;
}

// Waits, bounded, for the peer's end of the stream. Over QUIC the acceptor's last write
// completes only once the dialer acknowledged its bytes; a dialer that let go of the stream as
// soon as it had read them stops the acceptor's send half, and a stop that reaches the acceptor
// before the acknowledgement fails that write and with it the acceptor's admission, while the
// dialer counts the connection admitted.
asio::awaitable<void> await_peer_end(net::ByteStream& stream) {
  (void)co_await base::with_timeout(PEER_END_WAIT, stream.read_exact(1));
}

// The items of a seed push that reach the hook: only subnets in which the peer proved our
// current seed may hand us a seed.
void apply_seed_push(const std::optional<base::Bytes>& frame, const MeshHooks& hooks,
                     const SubnetSet& accepted) {
  if (!frame || !hooks.seed_update) return;
  auto items = decode_seed_push(*frame);
  if (!items) return;
  for (auto& item : *items) {
    // A peer at epoch 8 that still holds 7 proves our current epoch 7 and is accepted here, while
    // it sees us as stale and pushes epoch 8. That is how a rotation spreads.
    if (accepted.count(item.subnet) == 0) continue;
    hooks.seed_update(item.subnet, std::move(item.seed), item.epoch);
  }
}

// Filtering comes before the hook, so the application sees only records of accepted subnets. A
// missing or malformed frame merges nothing.
void apply_roster(const std::optional<base::Bytes>& frame, const MeshHooks& hooks,
                  const SubnetSet& accepted) {
  if (!frame) return;
  auto roster = decode_roster_message(*frame);
  if (!roster) return;
  auto kept = roster_in(std::move(*roster), accepted);
  if (hooks.roster_merge) hooks.roster_merge(std::move(kept.members), std::move(kept.tombstones));
}

base::Bytes own_roster(const MeshHooks& hooks, const SubnetSet& accepted, const base::Json& own_addr_json) {
  RosterSnapshot snapshot;
  // Without this hook an empty roster is still encoded, with two zero counts. The peer waits for a
  // frame at this point, and read_proof_frame would not take one of zero length.
  if (hooks.roster_snapshot) snapshot = hooks.roster_snapshot(accepted, own_addr_json);
  return encode_roster_message(snapshot.members, snapshot.tombstones);
}

}  // namespace

// Returns nothing, because a failed exchange must not undo the admission. The acceptor merges the
// dialer's roster before it asks for its own snapshot, so what it sends back can already reflect
// that merge.
asio::awaitable<void> roster_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                  const SubnetSet& accepted, const base::Json& own_addr_json) {
  if (side == SeedProofRole::Dialer) {
    const base::Bytes ours = own_roster(hooks, accepted, own_addr_json);
    if (!co_await write_proof_frame(stream, ours)) co_return;
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME, "roster");
    apply_roster(theirs, hooks, accepted);
  } else {
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME, "roster");
    apply_roster(theirs, hooks, accepted);
    const base::Bytes ours = own_roster(hooks, accepted, own_addr_json);
    (void)co_await write_proof_frame(stream, ours);
  }
}

asio::awaitable<void> seed_push_step(SeedProofRole side, net::ByteStream& stream, const MeshHooks& hooks,
                                     const SubnetSet& accepted, const std::vector<std::string>& stale,
                                     const KeyTable& table) {
  // With no stale subnet this is still a frame, holding a count of zero, so the peer's matching
  // read has something to receive.
  const base::Bytes ours = encode_seed_push(seed_push_list(stale, table));
  if (side == SeedProofRole::Dialer) {
    if (!co_await write_proof_frame(stream, ours)) co_return;
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
    apply_seed_push(theirs, hooks, accepted);
  } else {
    auto theirs = co_await read_proof_frame(stream, MAX_PROOF_FRAME);
    apply_seed_push(theirs, hooks, accepted);
    (void)co_await write_proof_frame(stream, ours);
  }
}

// `params` is taken by value and lives in the coroutine frame, so the references into it below
// stay valid across every suspension. No value is returned if the offers or proofs break off, no
// subnet is shared, or nothing was proved.
asio::awaitable<std::optional<SubnetSet>> run_seed_proof_on(net::ByteStream& stream, SeedProofParams params) {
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
    if (!co_await send_msg(stream, offer)) co_return std::nullopt;
    auto answer = co_await read_msg<mesh::Offer>(stream);
    if (!answer) co_return std::nullopt;
    acceptor_nonce = answer->nonce;
    common = std::move(answer->names);
    bool unknown = false;
    // The answer should list only subnets we offered. A name outside our table has no seed to
    // prove with, so the exchange ends here.
    for (const auto& name : common) unknown = unknown || table.count(name) == 0;
    if (common.empty() || unknown) {
      co_await finish_quietly(stream);
      co_return std::nullopt;
    }
  } else {
    auto offer = co_await read_msg<mesh::Offer>(stream);
    if (!offer) co_return std::nullopt;
    dialer_nonce = offer->nonce;
    common = common_names(offer->names, table);
    acceptor_nonce = fresh_nonce();
    mesh::Offer answer;
    answer.nonce = acceptor_nonce;
    answer.names = common;
    // The answer is sent even when nothing is shared: the dialer is waiting for it and learns from
    // the empty list that it should stop.
    if (!co_await send_msg(stream, answer)) co_return std::nullopt;
    if (common.empty()) {
      co_await finish_quietly(stream);
      co_return std::nullopt;
    }
  }

  auto contexts = proof_contexts(common, table, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
  if (!contexts) co_return std::nullopt;  // every common name is in the table by now

  // The dialer proves first; the acceptor answers only after it has read every proof.
  if (dialer) {
    for (const auto& ctx : *contexts) {
      if (!co_await send_msg(stream, make_proofs(ctx, params.role))) co_return std::nullopt;
    }
  }
  // Exactly one Proofs message is read per common subnet, in the order of `common`, so received[i]
  // belongs to the i-th context.
  for (std::size_t i = 0; i < contexts->size(); ++i) {
    auto proofs = co_await read_msg<mesh::Proofs>(stream);
    if (!proofs) co_return std::nullopt;
    received.push_back(std::move(*proofs));
  }
  if (!dialer) {
    for (const auto& ctx : *contexts) {
      if (!co_await send_msg(stream, make_proofs(ctx, params.role))) co_return std::nullopt;
    }
  }

  // The verdicts are fixed before rosters and seeds move, because both steps below depend on them.
  // A seed received in this exchange does not change who was accepted in it.
  const Verdicts verdicts = judge_proofs(*contexts, received, peer_role, params.hooks, peer_hex);

  if (params.hooks) {
    // Rosters go before seeds on both sides. The frames carry no mark of their kind, so swapping
    // the steps on one host would make the other decode a seed push as a roster.
    co_await roster_step(params.role, stream, *params.hooks, verdicts.accepted, params.own_addr_json);
    co_await seed_push_step(params.role, stream, *params.hooks, verdicts.accepted, verdicts.stale, table);
  }

  co_await finish_quietly(stream);
  // Only the dialer waits, since in each exchange the acceptor writes last; the wait has no
  // influence on the result.
  if (dialer) co_await await_peer_end(stream);
  co_return admission_result(verdicts.stale, verdicts.accepted);
}

asio::awaitable<std::optional<SubnetSet>> accept_seed_proof(net::ByteStream& stream, SeedProofParams params,
                                                            std::chrono::steady_clock::duration bound) {
  // The role is set here whatever the caller filled in.
  params.role = SeedProofRole::Acceptor;
  auto outcome = co_await base::with_timeout(bound, run_seed_proof_on(stream, std::move(params)));
  // The outer optional is empty when the time ran out, the inner one when the peer was refused;
  // the caller gets no value in both cases.
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace orv::net::mesh
