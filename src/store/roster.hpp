#pragma once
// The roster: the machines this node knows in its subnets, one entry per (subnet, public key),
// and the tombstones of retired keys. Loaded whole, changed in memory, saved whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<base::Json> address;  // the endpoint address, opaque
  std::string last_seen;              // whole seconds since 1970, decimal
  std::uint64_t lease_epoch = 0;

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // milliseconds since 1970, decimal

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  friend bool operator==(const RosterStore&, const RosterStore&) = default;
};

constexpr auto json_record(const RosterEntry*) {
  using namespace base::json;
  return record("RosterEntry", field("pubkey_hex", &RosterEntry::pubkey_hex),
                field("subnet", &RosterEntry::subnet), field("label", &RosterEntry::label),
                field("machine_id", &RosterEntry::machine_id),
                field("address", &RosterEntry::address, omit_if_absent),
                field("last_seen", &RosterEntry::last_seen), field("lease_epoch", &RosterEntry::lease_epoch));
}

constexpr auto json_record(const Tombstone*) {
  using namespace base::json;
  return record("Tombstone", field("pubkey_hex", &Tombstone::pubkey_hex), field("subnet", &Tombstone::subnet),
                field("stamp", &Tombstone::stamp));
}

constexpr auto json_record(const RosterStore*) {
  using namespace base::json;
  return record("RosterStore", field("members", &RosterStore::members, with_default),
                field("tombstones", &RosterStore::tombstones, with_default));
}

enum class UpsertOutcome : std::uint8_t { Inserted = 0, Replaced = 1, Stale = 2 };

// Display "roster store io: {}"; the error's kind is that of the cause.
base::Error roster_io_error(const base::Error& cause);

base::Result<RosterStore> parse_roster(std::string_view text);
// Pretty-printed, two-space indent, no newline at the end.
base::Result<std::string> roster_text(const RosterStore& store);

RosterStore load_roster();
// Missing, unreadable or unparsable: the empty store.
RosterStore load_roster_at(const Path& path);
base::Status save_roster(const RosterStore& store);
// Creates the directory, sets a damaged old file aside, replaces the file atomically.
base::Status save_roster_at(const RosterStore& store, const Path& path);

// The read-modify-write of the roster: under the store's lock, loads the file as it is now,
// runs `change` on it and saves the result, so entries another writer saved meanwhile are
// kept. A failed `change` saves nothing and its error comes back unchanged; lock, read and save
// failures come back as "roster store io: {}", naming the file. A file that could not be read
// just now (out of descriptors, an I/O error) fails the update and stays as it is.
using RosterChange = std::function<base::Status(RosterStore&)>;
base::Status update_roster(const RosterChange& change);
base::Status update_roster_at(const Path& path, const RosterChange& change);

// Keyed by (subnet, pubkey_hex): appended when new, replaced whole when its lease epoch is
// strictly higher, otherwise dropped.
UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry);
// Replaces the entry of that key whatever its lease epoch, or appends it.
void put_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id, std::optional<base::Json> address,
                std::string_view last_seen, std::uint64_t lease_epoch);
bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);
// Keeps the first stamp of a key.
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp);
// Removes every tombstone of the key; true when one was removed.
bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);
RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet);

std::string text_or_empty(const std::optional<std::string>& text);

// The computer's name trimmed of white space; none when unset, not text or blank.
std::optional<std::string> machine_label();

struct EpochFile {
  Path path;
  std::uint64_t value = 0;
};

EpochFile load_epoch();
// The file's trimmed decimal number; 0 when missing, unreadable or not a u64.
EpochFile read_epoch(const Path& path);
inline std::uint64_t epoch_value(const EpochFile& epoch) { return epoch.value; }
// The decimal rule of the epoch file: optional "+", ASCII digits, no more than u64 holds.
using base::parse_u64_decimal;

}  // namespace orv::store
