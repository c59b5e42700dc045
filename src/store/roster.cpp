/*
 * Keeps the roster of members and tombstones, and also reads the machine's label and the epoch
 * number. Members and tombstones are changed in a RosterStore in memory, and update_roster runs
 * such a change between a fresh load and a save of the file. ROSTER_FORMAT gives the shared store
 * functions the parser, the printer and the error wrapper for this. The two lists are independent:
 * neither upsert_member nor put_member looks at the tombstones, so a caller that wants a retired
 * key kept out must ask is_tombstoned first.
 */
#include "store/roster.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/computer_name.hpp"
#include "store/perch.hpp"
#include "store/store_file.hpp"

namespace orv::store {

namespace {

// Both parts are needed, since one public key may have a separate entry in each of several
// subnets.
bool same_key(const RosterEntry& e, std::string_view subnet, std::string_view pubkey_hex) {
  return e.subnet == subnet && e.pubkey_hex == pubkey_hex;
}

bool same_key(const Tombstone& t, std::string_view subnet, std::string_view pubkey_hex) {
  return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
}

}  // namespace

base::Error roster_io_error(const base::Error& cause) {
  return base::make_error(cause.kind, "roster store io: " + cause.message);
}

base::Result<RosterStore> parse_roster(std::string_view text) {
  return base::parse_record<RosterStore>(text, store_parse_options());
}

base::Result<std::string> roster_text(const RosterStore& store) {
  return base::dump_json_pretty(base::write_json(store));
}

constexpr StoreFormat<RosterStore> ROSTER_FORMAT{parse_roster, roster_text, FileSecrecy::Shared,
                                                 roster_io_error};

RosterStore load_roster() { return load_roster_at(roster_path()); }

// An empty store from here may stand for a file that could not be read, so a change to the file
// belongs in update_roster_at, which reports that failure.
RosterStore load_roster_at(const Path& path) { return load_json_store(path, parse_roster); }

base::Status save_roster(const RosterStore& store) { return save_roster_at(store, roster_path()); }

base::Status save_roster_at(const RosterStore& store, const Path& path) {
  return save_json_store(ROSTER_FORMAT, store, path);
}

base::Status update_roster(const RosterChange& change) { return update_roster_at(roster_path(), change); }

base::Status update_roster_at(const Path& path, const RosterChange& change) {
  return update_json_store(ROSTER_FORMAT, path, change);
}

UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry) {
  auto it = std::find_if(store.members.begin(), store.members.end(),
                         [&](const RosterEntry& e) { return same_key(e, entry.subnet, entry.pubkey_hex); });
  if (it == store.members.end()) {
    store.members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // With epoch 5 stored, an entry with 6 replaces it, while 5 or 4 is stale and leaves the stored
  // one untouched, even if its label or address differs.
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Stale;
}

void put_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id, std::optional<base::Json> address,
                std::string_view last_seen, std::uint64_t lease_epoch) {
  // The values follow the field order of RosterEntry, where the key comes before the subnet, the
  // reverse of the parameters. Most are strings, so a swapped pair would still compile.
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  auto it = std::find_if(store.members.begin(), store.members.end(),
                         [&](const RosterEntry& e) { return same_key(e, subnet, pubkey_hex); });
  if (it == store.members.end()) {
    store.members.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
  return std::any_of(store.tombstones.begin(), store.tombstones.end(),
                     [&](const Tombstone& t) { return same_key(t, subnet, pubkey_hex); });
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp) {
  // Returning early keeps the list at one tombstone per key, as far as this function adds them.
  if (is_tombstoned(store, subnet, pubkey_hex)) return;
  store.tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
  // A loaded file may hold the same key more than once, and a single one left behind would keep
  // is_tombstoned true.
  auto removed =
      std::erase_if(store.tombstones, [&](const Tombstone& t) { return same_key(t, subnet, pubkey_hex); });
  return removed > 0;
}

// The result is a filtered copy: changes to it do not reach the store, and saving it as the roster
// would drop the entries of the other subnets.
RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet) {
  RosterStore out;
  for (const auto& m : store.members)
    if (m.subnet == subnet) out.members.push_back(m);
  for (const auto& t : store.tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

std::optional<std::string> machine_label() {
  auto name = platform::computer_name();
  if (!name) return std::nullopt;
  // The trimmed view points into name, so the text is copied into a new string before name goes
  // away.
  std::string_view trimmed = base::trim_unicode_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

EpochFile load_epoch() { return read_epoch(epoch_path()); }

EpochFile read_epoch(const Path& path) {
  // The path is filled in before the read, so the caller learns which file was meant even when the
  // value stays 0.
  EpochFile epoch{path, 0};
  auto text = read_store_text(path);
  if (!text.ok()) return epoch;
  // Trimming lets a file ending in a newline count: "12" and a newline gives 12, while "12a" gives
  // 0. A result of 0 therefore does not tell a stored zero from a missing or malformed number.
  epoch.value = parse_u64_decimal(base::trim_unicode_space(*text)).value_or(0);
  return epoch;
}

}  // namespace orv::store
