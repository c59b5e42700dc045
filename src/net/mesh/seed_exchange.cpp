#include "net/mesh/seed_exchange.hpp"

#include <algorithm>

#include "net/mesh/byte_cursor.hpp"
#include "proto/identity.hpp"

namespace orv::net::mesh {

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
    entry.current =
        mesh::ProofContext{name, key.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce};
    entry.current_key = mesh::mesh_key(key.seed, name, key.epoch);
    if (key.previous) {
      const auto& [seed, epoch] = *key.previous;
      mesh::ProofContext previous{name, epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce};
      entry.previous.emplace(std::move(previous), mesh::mesh_key(seed, name, epoch));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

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
  const std::size_t n = std::min(contexts.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto match = proofs_match(contexts[i], received[i], peer_role);
    std::optional<PeerPolicy> policy;
    if (hooks) {
      policy = hooks->peer_policy ? hooks->peer_policy(contexts[i].name, peer_key_hex) : PeerPolicy::Normal;
    }
    switch (proof_verdict(match.current, match.previous, policy)) {
      case ProofVerdict::Current:
        verdicts.accepted.insert(contexts[i].name);
        break;
      case ProofVerdict::Previous:
        verdicts.stale.push_back(contexts[i].name);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return verdicts;
}

std::optional<SubnetSet> admission_result(const std::vector<std::string>& stale, const SubnetSet& accepted) {
  if (stale.empty() && accepted.empty()) return std::nullopt;
  return accepted;
}

std::vector<std::string> common_names(const std::vector<std::string>& offered, const KeyTable& table) {
  std::vector<std::string> out;
  for (const auto& name : offered)
    if (table.count(name) != 0) out.push_back(name);
  // std::string compares as unsigned bytes, which is the byte order the peer expects.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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

std::optional<RosterSnapshot> decode_roster_message(base::ByteView body) {
  mesh::ByteCursor cursor(body);
  RosterSnapshot roster;
  // Lists grow only with records actually read, never from the claimed counts.
  auto members = cursor.read_u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry entry;
    auto pubkey = cursor.read_text_field();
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
  if (!cursor.at_end()) return std::nullopt;
  return roster;
}

RosterSnapshot roster_in(RosterSnapshot roster, const SubnetSet& accepted) {
  std::erase_if(roster.members, [&](const store::RosterEntry& m) { return accepted.count(m.subnet) == 0; });
  std::erase_if(roster.tombstones, [&](const store::Tombstone& t) { return accepted.count(t.subnet) == 0; });
  return roster;
}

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

}  // namespace orv::net::mesh
